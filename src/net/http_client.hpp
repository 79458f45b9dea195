// The HTTP client (libcurl): GET requests over HTTP and HTTPS, one at a time,
// streamed, or many at once.
//
// Build one `Client` per operation (a dashboard load, a plugin resolution, a
// package download, an update check) and send all of that operation's
// requests through it; connections are reused within the client and closed
// when it goes away.
//
// What every request does:
// - sends the client's user agent and the request's extra headers;
// - follows redirects itself, at most `max_redirects`, and only to http and
//   https addresses (with `https_only`, only https ones: "redirect to an
//   insecure address: ADDRESS" otherwise);
// - takes its proxy from the environment: `http_proxy`/`HTTP_PROXY` for http
//   addresses, `https_proxy`/`HTTPS_PROXY` for https, else
//   `all_proxy`/`ALL_PROXY`; hosts listed in `no_proxy`/`NO_PROXY` go direct
//   (the lower-case name wins when both are set);
// - verifies HTTPS servers against the built-in set of public root
//   certificates, or the system trust store, plus any extra roots given;
//   each such set is parsed once per process, on first use, and shared by
//   every client with the same trust settings;
// - gives up when connecting takes longer than `connect_timeout`, or when no
//   byte arrives for `stall_timeout`;
// - with `max_body_bytes` set, stops as soon as a body (announced or
//   received) exceeds it, handing nothing past the limit to the caller.
//
// Errors. A final status from 400 to 599 is an error naming the status and
// the address, with the status attached as data (`base::Error::http_status`).
// Transport failures read "error sending request for url (ADDRESS)" over a
// cause that begins "dns error: " (name resolution), "error trying to
// connect: " (refused connection, TLS handshake or certificate), "connection
// closed before message completed: " (the server hung up before the answer
// or its body was complete), "connection error: " (sending or receiving
// failed on an open connection), "operation timed out: " (time-outs),
// "invalid URL: " or "unsupported URL scheme: ". A body over the limit reads
// "error reading response body for url (ADDRESS): the response body exceeds
// the limit of LIMIT". Other statuses, 1xx-3xx included, are accepted.
//
// A client may be used from one thread at a time; calls from several threads
// are serialised. Callbacks run on the calling thread and must not call back
// into the same client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace net {

struct Header {
  std::string name;
  std::string value;
};

// Which certificates verify HTTPS servers.
enum class TrustSource {
  BuiltInRoots,  // the public root certificates compiled into the program
  SystemStore,   // the operating system's trust store
};

struct ClientOptions {
  std::string user_agent;
  TrustSource trust = TrustSource::BuiltInRoots;
  // PEM certificates trusted in addition to `trust` (tests use a test CA).
  std::string extra_roots_pem;
  std::chrono::milliseconds connect_timeout{30'000};
  // No byte received for this long aborts the transfer as a time-out
  // (whole seconds; at least one).
  std::chrono::milliseconds stall_timeout{60'000};
  int max_redirects = 10;
  // Only https addresses: the first one and every redirect target.
  bool https_only = false;
  // The most bytes one response body may have; none: no limit.
  std::optional<std::uint64_t> max_body_bytes;
  // Connections open at once in `get_all`; more requests wait their turn.
  // Generous, so that a large catalog loads in one round, yet bounded so
  // that it cannot run out of file descriptors.
  int max_connections = 256;
};

struct Response {
  long status = 0;
  std::string url;   // the address that answered, after redirects
  std::string body;  // the bytes as received

  // The body decoded as UTF-8, invalid sequences replaced by U+FFFD. The
  // second form takes the body over instead of copying it when it is valid
  // UTF-8 already.
  std::string text() const&;
  std::string text() &&;
};

struct Request {
  std::string url;
  std::vector<Header> headers;
};

struct StreamHandlers {
  // Called once, before the first chunk (or at the end when the body is
  // empty), with the announced length when the server gave one.
  std::function<base::Status(std::optional<std::uint64_t> length)> on_start;
  // Called for every piece of the body, in order. An error aborts the
  // transfer and is returned as it is.
  std::function<base::Status(std::string_view chunk)> on_chunk;
};

class Client {
 public:
  // Fails when libcurl cannot be set up or the system trust store cannot be
  // read.
  static base::Result<Client> build(ClientOptions options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // GET, whole body in memory.
  base::Result<Response> get(std::string_view url, std::span<const Header> headers = {});

  // GET, body handed over in chunks as it arrives; answers the final status.
  base::Result<long> get_stream(std::string_view url, std::span<const Header> headers,
                                const StreamHandlers& handlers);

  // GET into a file (created or truncated). `progress` gets the bytes
  // received so far and the announced total. A failure may leave a partial
  // file behind.
  base::Status get_to_file(
      std::string_view url, std::span<const Header> headers, const std::filesystem::path& path,
      const std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>& progress = {});

  // Sends every request at once (at most `max_connections` connections) and
  // calls `on_done` with the request's index and its outcome as each one
  // finishes, in order of completion. Returns when all have finished.
  void get_all(std::span<const Request> requests,
               const std::function<void(std::size_t index, base::Result<Response> outcome)>& on_done);

  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `bytes` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The proxy address for `url` from the environment, by the rules above;
// nullopt when none is set. The no-proxy list is applied by the client.
std::optional<std::string> proxy_from_env(std::string_view url);

// The standard reason phrase of an HTTP status ("Not Found" for 404); empty
// for a status that has none.
std::string_view reason_phrase(long status);

// "200 OK", "404 Not Found": a status and its reason phrase (just the status
// when it has none).
std::string status_line(long status);

}  // namespace net
