// The certificates that HTTPS servers are verified against, as the HTTP
// client hands them to each TLS connection (not part of the module's
// interface).
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/owned.hpp"
#include "net/http_client.hpp"

namespace net {

// The certificates that HTTPS servers are verified against, kept once per
// process for each trust setting and shared, never changed, by every client
// with that setting. Parsing the roots costs tens of milliseconds and
// hundreds of KiB for every connection when libcurl is handed their text;
// here they are parsed once, when the first TLS connection needs them, so
// that clients that make none (local catalogs, refused connections) never
// pay for it.
class TrustRoots {
 public:
  using Certificate = base::Owned<X509, X509_free>;

  explicit TrustRoots(std::string pem) : pem_(std::move(pem)) {}
  TrustRoots(const TrustRoots&) = delete;
  TrustRoots& operator=(const TrustRoots&) = delete;

  // Every root as text, for what takes only text.
  const std::string& pem() const { return pem_; }
  // Every root, parsed on first use.
  const std::vector<Certificate>& certificates() const;

 private:
  std::string pem_;
  mutable std::once_flag parsed_;
  mutable std::vector<Certificate> certs_;
};

// The shared roots for a trust setting, built on first use. Nothing (and no
// error) for the system store without extra roots when its bundle cannot be
// read: libcurl's own defaults then apply, as they always did there.
base::Result<std::shared_ptr<const TrustRoots>> trust_roots(TrustSource trust, const std::string& extra_pem);

// libcurl's hook into each new TLS connection (CURLOPT_SSL_CTX_FUNCTION,
// with the TrustRoots as its data): the shared roots go into the
// connection's own store, which is then all it trusts. Adding parsed
// certificates costs a fraction of a millisecond; libcurl sets the store's
// verification flags afterwards, so the store itself cannot be shared.
CURLcode add_trusted_roots(CURL*, void* ssl_ctx, void* user);

}  // namespace net
