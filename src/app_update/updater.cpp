#include "app_update/updater.hpp"

#include <cstdlib>

#include "app_update/appimage.hpp"
#include "app_update/feed.hpp"
#include "app_update/url.hpp"
#include "app_update/verify.hpp"
#include "json/json.hpp"
#include "net/http_client.hpp"

namespace app_update {
namespace {

const char* reason_phrase(long status) {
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
    default: return nullptr;
  }
}

// The HTTP client reports a final 4xx or 5xx answer as an error whose one
// message begins "HTTP status <code>"; that code, or nothing for any other
// failure.
std::optional<long> error_status(const base::Error& error) {
  constexpr std::string_view kPrefix = "HTTP status ";
  std::string_view message = error.message();
  if (error.chain().size() != 1 || !message.starts_with(kPrefix)) return std::nullopt;
  message.remove_prefix(kPrefix.size());
  long code = 0;
  std::size_t i = 0;
  for (; i < message.size() && i < 3 && message[i] >= '0' && message[i] <= '9'; ++i) code = code * 10 + (message[i] - '0');
  if (i != 3) return std::nullopt;
  return code;
}

base::Result<net::Client> make_client(const UpdaterSettings& settings) {
  net::ClientOptions options;
  options.user_agent = std::string(UPDATER_USER_AGENT);
  options.trust = net::TrustSource::SystemStore;
  options.extra_roots_pem = settings.extra_roots_pem;
  return net::Client::build(std::move(options));
}

}  // namespace

std::string status_line(long status) {
  std::string line = std::to_string(status);
  if (const char* reason = reason_phrase(status)) line += std::string(" ") + reason;
  return line;
}

std::optional<std::filesystem::path> running_appimage() {
  const char* value = std::getenv("APPIMAGE");
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

base::Result<Updater> Updater::build(UpdaterSettings settings, std::vector<std::string> endpoints) {
  for (const auto& endpoint : endpoints) {
    auto scheme = url_scheme(endpoint);
    if (!scheme || *scheme != "https") return base::fail(std::string(kInsecureEndpoint));
  }
  return Updater(std::move(settings), std::move(endpoints));
}

base::Result<std::optional<UpdateOffer>> Updater::check() const {
  net::Client client = TRY(make_client(settings_));
  const net::Header headers[] = {{"Accept", "application/json"}};
  std::optional<base::Error> remembered;
  std::optional<FeedDocument> document;
  for (const auto& endpoint : endpoints_) {
    auto response = client.get(endpoint, headers);
    if (!response) {
      if (!error_status(response.error())) remembered = std::move(response).error();
      continue;
    }
    if (response->status == 204) return std::nullopt;
    if (response->status < 200 || response->status > 299) continue;
    auto value = json::parse(response->body);
    if (!value) return std::unexpected(std::move(value).error().context("error decoding response body"));
    auto feed = read_feed(*value);
    if (!feed) {
      remembered = std::move(feed).error();
      continue;
    }
    document = std::move(*feed);
    break;
  }
  if (!document) return std::unexpected(remembered ? *remembered : base::Error(std::string(kNoValidRelease)));

  auto current = SemVer::parse(settings_.current_version);
  if (!current) return base::fail("The running version " + settings_.current_version + " is not a semantic version");
  if (compare(document->version, *current) != std::strong_ordering::greater) return std::nullopt;
  FeedEntry entry = TRY(select_entry(*document, platform_keys(settings_.bundle_type)));
  return UpdateOffer{document->version.to_string(), document->notes, std::move(entry.url),
                     std::move(entry.signature)};
}

base::Result<std::string> Updater::download(
    const UpdateOffer& offer, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<void()>& on_finish) const {
  net::Client client = TRY(make_client(settings_));
  const net::Header headers[] = {{"Accept", "application/octet-stream"}};
  std::string bytes;
  std::optional<std::uint64_t> total;
  net::StreamHandlers handlers;
  handlers.on_start = [&](std::optional<std::uint64_t> length) -> base::Status {
    total = length;
    return {};
  };
  handlers.on_chunk = [&](std::string_view chunk) -> base::Status {
    bytes.append(chunk);
    if (on_chunk) on_chunk(chunk.size(), total);
    return {};
  };
  auto failed_status = [](long code) {
    return base::fail("`Download request failed with status: " + status_line(code) + "`");
  };
  auto status = client.get_stream(offer.url, headers, handlers);
  if (!status) {
    if (auto code = error_status(status.error())) return failed_status(*code);
    return std::unexpected(std::move(status).error());
  }
  if (*status < 200 || *status > 299) return failed_status(*status);
  if (on_finish) on_finish();
  TRY(verify_update_signature(settings_.pubkey, offer.signature, bytes, offer.version));
  return bytes;
}

base::Status Updater::install(std::string_view package) const {
  if (settings_.bundle_type != "appimage") return base::fail(std::string(kUnsupportedBundle));
  if (!settings_.appimage) return base::fail(std::string(kNotAnAppImage));
  return replace_appimage(*settings_.appimage, package);
}

}  // namespace app_update
