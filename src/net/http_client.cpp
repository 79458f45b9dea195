/*
 * Fetches URLs with GET over a single libcurl multi handle that a Client owns, one request at a
 * time through get, get_stream and get_to_file, or several together through get_all. Each request
 * lives in a Transfer. start_hop gives it a fresh easy handle for every hop, and redirects are
 * followed here rather than by libcurl, so each hop is checked for scheme, count and body size.
 * write_body looks at a hop's status on its first byte and then stops, drops, collects or streams
 * the body. finish_hop turns the finished hop into a Response, an error or a new hop. A mutex
 * serialises every run, because all transfers share the multi handle.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>

#include "base/owned.hpp"
#include "base/text.hpp"
#include "net/trust_roots.hpp"

namespace net {

namespace {

// curl_global_init runs once per process. Its result is kept so every later build sees the same
// failure.
std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The first set and non-empty variable of `names`.
std::optional<std::string> env_first(std::initializer_list<const char*> names) {
  // An empty value counts as unset, so an empty https_proxy falls through to HTTPS_PROXY.
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string(value);
  }
  return std::nullopt;
}

// For example, status 404 gives "HTTP status 404 Not Found for url (…)" with the number attached
// through with_http_status.
base::Error status_error(long status, const std::string& url) {
  return base::Error("HTTP status " + status_line(status) + " for url (" + url + ")").with_http_status(status);
}

base::Error body_limit_error(std::uint64_t limit, const std::string& url) {
  return base::Error("the response body exceeds the limit of " + base::byte_size_text(limit))
      .context("error reading response body for url (" + url + ")");
}

// A transport failure in words that name its kind.
base::Error transport_error(CURLcode code, const char* errbuf, const std::string& url) {
  // libcurl's error buffer holds the more specific message. The generic text for the code is used
  // only when the buffer is empty.
  std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  std::string cause;
  // Groups related codes under one lead-in naming the kind of failure. Codes not listed keep the
  // bare detail, and every case gets the same url context.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      cause = "dns error: " + detail;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      cause = "error trying to connect: " + detail;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      cause = "connection closed before message completed: " + detail;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      cause = "connection error: " + detail;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      cause = "operation timed out: " + detail;
      break;
    case CURLE_URL_MALFORMAT:
      cause = "invalid URL: " + detail;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      cause = "unsupported URL scheme: " + detail;
      break;
    default:
      cause = detail;
      break;
  }
  return base::Error(std::move(cause)).context("error sending request for url (" + url + ")");
}

}  // namespace

std::optional<std::string> proxy_from_env(std::string_view url) {
  std::optional<std::string> proxy;
  if (starts_with_nocase(url, "https://")) proxy = env_first({"https_proxy", "HTTPS_PROXY"});
  else if (starts_with_nocase(url, "http://")) proxy = env_first({"http_proxy", "HTTP_PROXY"});
  if (!proxy) proxy = env_first({"all_proxy", "ALL_PROXY"});
  return proxy;
}

std::string decode_utf8_lossy(std::string_view bytes) { return base::from_utf8_lossy(bytes); }

std::string Response::text() const& { return decode_utf8_lossy(body); }

// On an rvalue, a body that is already valid UTF-8 is moved out without copying, which leaves the
// Response's body moved-from. Anything else is decoded with replacements.
std::string Response::text() && {
  if (base::is_valid_utf8(body)) return std::move(body);
  return decode_utf8_lossy(body);
}

// ---------------------------------------------------------------------------

namespace {

// One request on its way, across redirects.
struct Transfer {
  // Position in get_all's request span, handed back to on_done because transfers finish in any
  // order.
  std::size_t index = 0;
  std::string url;  // the address of the current hop
  // Refers to the caller's headers, which must outlive the run. They are read only when the header
  // list is first built.
  std::span<const Header> header_span;
  // Hops followed so far, compared with max_redirects before each new hop.
  int redirects = 0;

  base::Owned<curl_slist, curl_slist_free_all> header_list;
  base::Owned<CURL, curl_easy_cleanup> easy;  // declared after the list it sends, so it goes first
  // libcurl writes the failure text here. start_hop clears it for each hop.
  char errbuf[CURL_ERROR_SIZE] = {};

  // Body handling: collected into `body`, or handed to `stream`.
  std::string body;
  // Null means the body is collected into `body`. Otherwise every byte goes to the handlers and
  // `body` stays empty.
  const StreamHandlers* stream = nullptr;
  bool hop_examined = false;  // the current hop's status was looked at
  bool discard_hop = false;   // the current hop's body is not the answer
  bool error_status = false;  // the current hop answered 400-599
  bool started = false;       // stream->on_start was called
  std::optional<std::uint64_t> limit;  // the most bytes a body may have
  std::uint64_t hop_bytes = 0;         // bytes of the current hop's body so far
  bool over_limit = false;             // the current hop's body passed `limit`
  // The error a stream handler returned. finish_hop reports it ahead of libcurl's own write error.
  std::optional<base::Error> consumer_error;

  Transfer() = default;
  // libcurl keeps the address of this object as its private and write data, so a copy would leave
  // those pointing at the original. The transfer containers are std::deque sized once for the same
  // reason.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

std::optional<std::uint64_t> announced_length(CURL* easy) {
  // libcurl reports -1 when no length was announced, and that becomes nullopt. An announced length
  // of 0 stays 0.
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    return static_cast<std::uint64_t>(length);
  return std::nullopt;
}

// Returning anything other than `bytes` makes libcurl abort the hop with a write error. The flags
// set before each such return tell finish_hop the real reason.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Runs once per hop, on its first bytes. A hop with an empty body never gets here, so finish_hop
  // repeats the status check.
  if (!t->hop_examined) {
    t->hop_examined = true;
    long status = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(t->easy.get(), CURLINFO_REDIRECT_URL, &location);
    if (status >= 400 && status <= 599) {
      t->error_status = true;
      return 0;  // the body of an error status is of no use: stop here
    }
    // A 3xx that names a next address is only a step. Its body is counted against the limit but
    // not kept.
    t->discard_hop = status >= 300 && status < 400 && location != nullptr;
    const std::optional<std::uint64_t> length = announced_length(t->easy.get());
    // For example, with a limit of 1000 and an announced length of 5000, the hop stops before any
    // byte is taken.
    if (t->limit && length && *length > *t->limit) {
      t->over_limit = true;
      return 0;  // announced too long: not a byte of it is wanted
    }
    // Room for the whole announced body at once, when it is within bounds.
    if (t->limit && length && !t->stream && !t->discard_hop) t->body.reserve(static_cast<std::size_t>(*length));
  }
  // Written as a subtraction so the sum cannot overflow. hop_bytes never passes the limit, so the
  // subtraction cannot wrap. For example, a limit of 100 with 90 bytes so far rejects a chunk of
  // 20, because 20 > 10.
  if (t->limit && bytes > *t->limit - t->hop_bytes) {
    t->over_limit = true;
    return 0;
  }
  t->hop_bytes += bytes;
  if (t->discard_hop) return bytes;
  if (!t->stream) {
    t->body.append(data, bytes);
    return bytes;
  }
  // on_start is delayed until the first byte of the answering hop, so redirect hops never reach
  // the handlers. finish_hop calls it for an empty body.
  if (!t->started) {
    t->started = true;
    if (t->stream->on_start) {
      if (auto started = t->stream->on_start(announced_length(t->easy.get())); !started) {
        t->consumer_error = std::move(started).error();
        return 0;
      }
    }
  }
  if (t->stream->on_chunk) {
    if (auto taken = t->stream->on_chunk(std::string_view(data, bytes)); !taken) {
      t->consumer_error = std::move(taken).error();
      return 0;
    }
  }
  return bytes;
}

}  // namespace

// One multi handle and one set of options serve every request. `mutex` holds for a whole run, so a
// second caller waits until the first run is over.
struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<const TrustRoots> roots;  // none: libcurl's defaults
  base::Owned<CURLM, curl_multi_cleanup> multi;
  std::mutex mutex;

  base::Status start_hop(Transfer& t) {
    // The previous handle was already removed from the multi handle by finish_hop, so it can be
    // freed here. Each hop then starts with its flags cleared and the full byte limit.
    t.easy.reset();
    t.hop_examined = t.discard_hop = t.error_status = t.over_limit = false;
    t.hop_bytes = 0;
    t.limit = options.max_body_bytes;
    t.errbuf[0] = '\0';
    t.body.clear();
    t.easy.reset(curl_easy_init());
    if (!t.easy) return base::fail("error sending request for url (" + t.url + "): could not create a transfer");
    CURL* easy = t.easy.get();

    // An empty proxy string makes libcurl use no proxy, including none of its own environment
    // lookups. The proxy choice therefore comes only from proxy_from_env.
    const std::string proxy = proxy_from_env(t.url).value_or("");
    const auto no_proxy = env_first({"no_proxy", "NO_PROXY"});
    // Converts milliseconds to whole seconds, rounding up, with a minimum of 1. For example, 2500
    // ms gives 3 and 0 ms gives 1. Together with a low-speed limit of 1 byte per second, the hop
    // aborts after that many seconds without data.
    const long stall_seconds = std::max<long>(1, static_cast<long>((options.stall_timeout.count() + 999) / 1000));

    // run reads this back to find the Transfer for each finished handle.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
    // Keeps libcurl from using signals, which matters when a client is used off the main thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    const char* protocols = options.https_only ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Redirects are left to finish_hop, so each hop goes through the scheme, count and size
    // checks.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    if (no_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy->c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (roots) {
      // libcurl reads no certificate file of its own; the shared roots go
      // into every TLS connection as it is set up.
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      // The context callback can be set only on TLS backends that support it. Elsewhere setopt
      // fails and `hooked` is false.
      const bool hooked = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_trusted_roots) == CURLE_OK &&
                          curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, roots.get()) == CURLE_OK;
      curl_blob blob{};
      blob.data = const_cast<char*>(roots->pem().data());
      blob.len = roots->pem().size();
      blob.flags = CURL_BLOB_NOCOPY;  // shared by the client, which outlives the transfer
      // A TLS library other than OpenSSL takes the roots as text.
      if (!hooked && starts_with_nocase(t.url, "https://")) curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      // Proxy roots are set only for an https proxy, and whether or not the callback took hold.
      if (starts_with_nocase(proxy, "https://")) {
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
      }
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

    // Built on the first hop only and reused for redirects, because header_span is not copied.
    if (!t.header_list) {
      for (const Header& h : t.header_span) {
        // libcurl sends "Name;" as a header with an empty value, whereas "Name:" would remove the
        // header. For example, {"Accept", ""} becomes "Accept;".
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        curl_slist* grown = curl_slist_append(t.header_list.get(), line.c_str());
        if (!grown) return base::fail("error sending request for url (" + t.url + "): out of memory");
        // The same list, one line longer (a new one when there was none).
        t.header_list.release();
        t.header_list.reset(grown);
      }
    }
    if (t.header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list.get());

    if (CURLMcode added = curl_multi_add_handle(multi.get(), easy); added != CURLM_OK)
      return base::fail("error sending request for url (" + t.url + "): " + curl_multi_strerror(added));
    return {};
  }

  // What a finished hop means: a final outcome, or nullopt when a redirect
  // was started in its place.
  std::optional<base::Result<Response>> finish_hop(Transfer& t, CURLcode code) {
    // Removed from the multi handle first, so the handle can be freed or replaced on any path
    // below. Consumer and limit errors are checked before the status and code, because either one
    // turns the code into a write error.
    curl_multi_remove_handle(multi.get(), t.easy.get());
    if (t.consumer_error) return std::unexpected(*t.consumer_error);
    if (t.over_limit) return std::unexpected(body_limit_error(*t.limit, t.url));
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // The second test catches an error status whose empty body never reached write_body.
    if (t.error_status || (code == CURLE_OK && status >= 400 && status <= 599))
      return std::unexpected(status_error(status, t.url));
    if (code != CURLE_OK) return std::unexpected(transport_error(code, t.errbuf, t.url));

    char* location = nullptr;
    curl_easy_getinfo(t.easy.get(), CURLINFO_REDIRECT_URL, &location);
    // A 3xx without a next address, such as a 304, falls through and becomes the final response.
    if (status >= 300 && status < 400 && location) {
      std::string next = location;
      // For example, with max_redirects 2, a third redirect fails because two have already been
      // followed.
      if (t.redirects >= options.max_redirects)
        return std::unexpected(base::Error("too many redirects (more than " + std::to_string(options.max_redirects) +
                                           ")")
                                   .context("error sending request for url (" + t.url + ")"));
      if (!starts_with_nocase(next, "http://") && !starts_with_nocase(next, "https://"))
        return std::unexpected(base::Error("redirect to an unsupported address: " + next)
                                   .context("error sending request for url (" + t.url + ")"));
      if (options.https_only && !starts_with_nocase(next, "https://"))
        return std::unexpected(base::Error("redirect to an insecure address: " + next)
                                   .context("error sending request for url (" + t.url + ")"));
      ++t.redirects;
      t.url = std::move(next);
      // start_hop re-adds the transfer to the multi handle. nullopt tells run that it is still in
      // flight.
      if (auto started = start_hop(t); !started) return std::unexpected(std::move(started).error());
      return std::nullopt;
    }

    // A streamed answer with an empty body still gets on_start exactly once, with the announced
    // length.
    if (t.stream && !t.started) {
      t.started = true;
      if (t.stream->on_start) {
        if (auto started = t.stream->on_start(announced_length(t.easy.get())); !started)
          return std::unexpected(std::move(started).error());
      }
    }
    Response response;
    response.status = status;
    response.url = t.url;
    response.body = std::move(t.body);
    return response;
  }

  // Drives every transfer to its end; `on_done` gets each final outcome.
  void run(std::deque<Transfer>& transfers,
           const std::function<void(Transfer&, base::Result<Response>)>& on_done) {
    // Counts transfers in flight. A transfer that fails to start is reported at once and not
    // counted.
    std::size_t active = 0;
    for (Transfer& t : transfers) {
      if (auto started = start_hop(t); !started) on_done(t, std::unexpected(std::move(started).error()));
      else ++active;
    }
    while (active > 0) {
      int running = 0;
      CURLMcode performed = curl_multi_perform(multi.get(), &running);
      int queued = 0;
      // Drains every finished message. A redirect restarts the same transfer, so `active` is
      // unchanged for it.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        const CURLcode code = msg->data.result;
        auto outcome = finish_hop(*t, code);
        if (outcome) {
          --active;
          on_done(*t, std::move(*outcome));
        }
      }
      // Every on_done passed in resets the handle of its transfer, so only unfinished transfers
      // still hold one here.
      if (performed != CURLM_OK) {
        // The multi handle itself broke: fail whatever is still under way.
        for (Transfer& t : transfers) {
          if (!t.easy) continue;
          curl_multi_remove_handle(multi.get(), t.easy.get());
          t.easy.reset();
          on_done(t, base::fail("error sending request for url (" + t.url + "): " + curl_multi_strerror(performed)));
        }
        return;
      }
      // Waits up to a second for socket activity. When libcurl reports nothing running but
      // transfers remain, the loop performs again at once.
      if (active > 0 && running > 0) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }

  // A single transfer in a deque, so its address stays fixed for libcurl. The callback stores the
  // outcome and frees the handle.
  base::Result<Response> run_one(std::string_view url, std::span<const Header> headers, const StreamHandlers* stream) {
    std::lock_guard lock(mutex);
    std::deque<Transfer> transfers(1);
    Transfer& t = transfers.front();
    t.url = std::string(url);
    t.header_span = headers;
    t.stream = stream;
    std::optional<base::Result<Response>> result;
    run(transfers, [&](Transfer& done, base::Result<Response> outcome) {
      result = std::move(outcome);
      done.easy.reset();
    });
    return std::move(*result);
  }
};

// Defined here, where Impl is complete, which the unique_ptr needs in order to destroy it.
Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

// A failed global init is remembered, so every later build fails the same way.
base::Result<Client> Client::build(ClientOptions options) {
  std::call_once(g_curl_init_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK)
    return base::fail(std::string("could not initialise libcurl: ") + curl_easy_strerror(g_curl_init_result));

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Clamps the options. Fewer than one connection becomes one, and a negative redirect count
  // becomes zero, which makes every redirect an error.
  impl->options.max_connections = std::max(1, impl->options.max_connections);
  impl->options.max_redirects = std::max(0, impl->options.max_redirects);

  impl->roots = TRY(trust_roots(impl->options.trust, impl->options.extra_roots_pem));

  impl->multi.reset(curl_multi_init());
  if (!impl->multi) return base::fail("could not create a libcurl multi handle");
  // Caps connections across all transfers that get_all runs together.
  curl_multi_setopt(impl->multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS,
                    static_cast<long>(impl->options.max_connections));
  return Client(std::move(impl));
}

// Collects the whole body, subject to max_body_bytes.
base::Result<Response> Client::get(std::string_view url, std::span<const Header> headers) {
  return impl_->run_one(url, headers, nullptr);
}

// The body goes only to the handlers, so only the final status is returned.
base::Result<long> Client::get_stream(std::string_view url, std::span<const Header> headers,
                                      const StreamHandlers& handlers) {
  auto response = impl_->run_one(url, headers, &handlers);
  if (!response) return std::unexpected(std::move(response).error());
  return response->status;
}

// The file is opened in on_start, so a request that fails before its answer starts, for example on
// a DNS error or an error status, creates no file. Progress starts at (0, total) and then reports
// cumulative bytes. For example, three 4096-byte chunks report 4096, 8192 and 12288.
base::Status Client::get_to_file(
    std::string_view url, std::span<const Header> headers, const std::filesystem::path& path,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress) {
  std::ofstream out;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  StreamHandlers handlers;
  handlers.on_start = [&](std::optional<std::uint64_t> length) -> base::Status {
    total = length;
    out.open(path, std::ios::binary | std::ios::trunc);
    if (!out) return base::fail("Failed to create " + path.string());
    if (progress) progress(0, total);
    return {};
  };
  handlers.on_chunk = [&](std::string_view chunk) -> base::Status {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) return base::fail("Failed to write " + path.string());
    received += chunk.size();
    if (progress) progress(received, total);
    return {};
  };
  auto status = get_stream(url, headers, handlers);
  if (!status) return std::unexpected(std::move(status).error());
  // Closing flushes buffered bytes, and the fail check catches a write error that shows up only
  // then.
  out.close();
  if (out.fail()) return base::fail("Failed to write " + path.string());
  return {};
}

// The deque is sized once, so no Transfer moves while libcurl holds its address. on_done runs in
// completion order, and the index ties each outcome back to its request. An empty span runs
// nothing.
void Client::get_all(std::span<const Request> requests,
                     const std::function<void(std::size_t, base::Result<Response>)>& on_done) {
  std::lock_guard lock(impl_->mutex);
  std::deque<Transfer> transfers(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    transfers[i].index = i;
    transfers[i].url = requests[i].url;
    transfers[i].header_span = requests[i].headers;
  }
  impl_->run(transfers, [&](Transfer& done, base::Result<Response> outcome) {
    done.easy.reset();
    on_done(done.index, std::move(outcome));
  });
}

// Returns an empty view for a code not listed.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// For example, 404 gives "404 Not Found", while an unlisted 299 gives "299" alone.
std::string status_line(long status) {
  std::string line = std::to_string(status);
  if (std::string_view reason = reason_phrase(status); !reason.empty()) (line += ' ') += reason;
  return line;
}

}  // namespace net
