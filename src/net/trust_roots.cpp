/*
 * Keeps one parsed set of HTTPS root certificates per trust setting for the whole process, and
 * puts it into each new TLS connection. `trust_roots` gathers the PEM text once per key, either
 * the built-in roots or the system bundle, plus any extra roots, and caches the shared
 * `TrustRoots`. The first call to `certificates()` parses that text. After that,
 * `add_trusted_roots` only reads the parsed list and adds it to each connection's own store.
 */
#include "net/trust_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>

#include "net/root_certs.hpp"

namespace net {

namespace {

// Frees a stack of X509_INFO with every entry on it.
void free_infos(STACK_OF(X509_INFO)* infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); }

// The certificates of `pem`, in order; text between them is passed over.
std::vector<TrustRoots::Certificate> parse_certificates(std::string_view pem) {
  std::vector<TrustRoots::Certificate> certs;
  const base::Owned<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return certs;
  const base::Owned<STACK_OF(X509_INFO), free_infos> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) return certs;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    // Entries without a certificate, such as a lone CRL or key, are skipped.
    if (!info->x509) continue;
    // Filled in now, while nothing else can see the certificate: later
    // verifications on many threads then only read it.
    X509_check_purpose(info->x509, -1, 0);
    // The stack frees its own reference when `infos` goes away, so the vector takes a reference of
    // its own.
    X509_up_ref(info->x509);
    certs.emplace_back(info->x509);
  }
  // This keeps parse errors out of this thread's OpenSSL error queue, where a later TLS call could
  // read them.
  ERR_clear_error();
  return certs;
}

// The system's bundle of trusted roots: the file libcurl would read.
std::string system_bundle_path() {
  std::string path;
  if (const base::Owned<CURL, curl_easy_cleanup> probe{curl_easy_init()}) {
    char* bundle = nullptr;
    if (curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle) path = bundle;
  }
  return path.empty() ? "/etc/ssl/certs/ca-certificates.crt" : path;
}

}  // namespace

const std::vector<TrustRoots::Certificate>& TrustRoots::certificates() const {
  // Concurrent first callers wait for a single parse, and from then on `certs_` is only read.
  std::call_once(parsed_, [this] { certs_ = parse_certificates(pem_); });
  return certs_;
}

base::Result<std::shared_ptr<const TrustRoots>> trust_roots(TrustSource trust, const std::string& extra_pem) {
  static std::mutex mutex;
  static std::map<std::pair<TrustSource, std::string>, std::shared_ptr<const TrustRoots>> built;
  // One lock covers both the lookup and the build, so two clients that ask for the same key at
  // once get the same object.
  std::lock_guard lock(mutex);
  const auto key = std::make_pair(trust, extra_pem);
  if (auto it = built.find(key); it != built.end()) return it->second;

  std::string pem;
  if (trust == TrustSource::BuiltInRoots) {
    pem = std::string(builtin_root_certificates());
  } else {
    const std::string bundle_path = system_bundle_path();
    std::ifstream in(bundle_path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) {
      // This null result is not cached, so the next call tries to read the bundle again.
      if (extra_pem.empty()) return std::shared_ptr<const TrustRoots>();
      return base::fail("could not read the system trust store " + bundle_path);
    }
    pem = std::move(content).str();
  }
  if (!extra_pem.empty()) {
    // Without this newline, the extra roots' BEGIN line would run on from the bundle's last line.
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
    pem += extra_pem;
  }
  auto roots = std::make_shared<const TrustRoots>(std::move(pem));
  built.emplace(key, roots);
  return roots;
}

CURLcode add_trusted_roots(CURL*, void* ssl_ctx, void* user) {
  const auto* roots = static_cast<const TrustRoots*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // Any error code returned here makes libcurl fail that connection.
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  for (const TrustRoots::Certificate& cert : roots->certificates())
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CACERT_BADFILE;
    }
  return CURLE_OK;
}

}  // namespace net
