/*
 * Serves the page's embedded, Brotli-compressed files for requests on the application's scheme. An
 * address is reduced by request_path to a decoded path, and serve_page_file tries several keys
 * against Assets::lookup, which for PageFileProvider scans the table and unpacks the match with
 * brotli_decode. The content type comes from a byte signature or, failing that, the extension. The
 * answer then gets its two headers.
 */
#include "shell/page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/owned.hpp"

namespace shell {
namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::string_view kEntryDocument = "/index.html";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" -> "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // This decodes both hex cases and needs two characters after the "%". For example, "a%2Fb"
    // gives "a/b", and "%%41" gives "%A", since the first "%" is kept and the second decodes.
    // Decoded bytes may be non-ASCII, which utf8_lossy checks next.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Replaces every ill-formed UTF-8 sequence by U+FFFD (one per maximal
// ill-formed subpart, as decoders of the web platform do).
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The second byte is narrowed after E0 and F0 to reject overlong forms, after ED to reject
    // surrogates, and after F4 to stay at or below U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need && i + j < bytes.size(); ++j) {
      const unsigned char c = byte(i + j);
      const unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (j == need + 1) {
      out.append(bytes.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    // Only the bytes that fitted are skipped, and the byte that broke the sequence starts the next
    // step. For example, E0 80 yields two U+FFFD: the E0 alone, since 80 is below A0, and then the
    // stray 80.
    i += j;
  }
  return out;
}

bool starts_with_bytes(std::span<const std::uint8_t> body, std::string_view prefix, std::size_t at = 0) {
  return body.size() >= at + prefix.size() && std::memcmp(body.data() + at, prefix.data(), prefix.size()) == 0;
}

// An HTML document by its leading declaration or root tags, white space and a
// byte-order mark before it allowed, letters in any case.
bool looks_like_html(std::span<const std::uint8_t> body) {
  std::size_t i = 0;
  if (starts_with_bytes(body, "\xEF\xBB\xBF")) i = 3;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r' || body[i] == '\f'))
    ++i;
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"}) {
    // At least one byte must follow the tag, and it must end the name. For example, " <HTML>"
    // matches, while "<header>" and a bare "<html" at the end do not.
    if (body.size() < i + tag.size() + 1) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) {
      const char c = static_cast<char>(body[i + k]);
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == tag[k];
    }
    const std::uint8_t after = body[i + tag.size()];
    if (same && (after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == '/'))
      return true;
  }
  return false;
}

std::optional<std::string_view> sniff(std::span<const std::uint8_t> body) {
  if (starts_with_bytes(body, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts_with_bytes(body, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(body, "GIF87a") || starts_with_bytes(body, "GIF89a")) return "image/gif";
  if (starts_with_bytes(body, "RIFF") && starts_with_bytes(body, "WEBP", 8)) return "image/webp";
  // These are built with an explicit length because a literal read as a C string would stop at its
  // first NUL byte.
  if (starts_with_bytes(body, std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(body, "wOFF")) return "font/woff";
  if (starts_with_bytes(body, "wOF2")) return "font/woff2";
  if (starts_with_bytes(body, "%PDF-")) return "application/pdf";
  if (starts_with_bytes(body, std::string_view("\x00" "asm", 4))) return "application/wasm";
  if (looks_like_html(body)) return "text/html";
  return std::nullopt;
}

std::string_view type_by_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // Only the text after the last dot counts, and the match is case-sensitive. For example,
  // "app.min.js" gives "js", while "STYLE.CSS", a path without a dot and any unlisted extension
  // all end in the "text/html" default.
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {"css", "text/css"},           {"less", "text/css"},
      {"sass", "text/css"},          {"styl", "text/css"},
      {"csv", "text/csv"},           {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"}, {"js", "text/javascript"},
      {"mjs", "text/javascript"},    {"json", "application/json"},
      {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"}, {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},      {"txt", "text/plain"},
  };
  for (const Row& row : kTypes)
    if (row.ext == ext) return row.type;
  return "text/html";
}

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored) {
  const base::Owned<BrotliDecoderState, BrotliDecoderDestroyInstance> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(stored.size());
  std::array<std::uint8_t, kChunk> buffer;
  std::size_t consumed = 0;  // bytes of `stored` handed to the decoder
  const std::uint8_t* next_in = nullptr;
  std::size_t avail_in = 0;

  for (;;) {
    // The input is refilled only once the decoder has used up the previous chunk. A 10,000-byte
    // stream goes in as 4,096, 4,096 and 1,808 bytes.
    if (avail_in == 0 && consumed < stored.size()) {
      next_in = stored.data() + consumed;
      avail_in = std::min(kChunk, stored.size() - consumed);
      consumed += avail_in;
    }
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Whatever this call produced is kept before the result is examined, including on the final
    // success.
    out.insert(out.end(), buffer.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean it is not what was stored.
        if (avail_in != 0 || consumed != stored.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (avail_in == 0 && consumed == stored.size()) return std::nullopt;  // ended early
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> PageFileProvider::lookup(std::string_view key) const {
  // The first entry with this path decides; if its stream fails to decode, no later entry is
  // tried.
  for (const PageFile& file : files_)
    if (file.path == key) return brotli_decode(file.stored);
  return std::nullopt;
}

std::vector<ContentHash> PageFileProvider::content_hashes(std::string_view page_path) const {
  // Shared hashes come first, then those of every matching page entry in table order.
  std::vector<ContentHash> out(shared_hashes_.begin(), shared_hashes_.end());
  for (const PageHashes& page : per_page_hashes_)
    if (page.page_path == page_path) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

std::string request_path(std::string_view address) {
  address = address.substr(0, address.find_first_of("?#"));
  if (const std::size_t scheme_end = address.find("://"); scheme_end != std::string_view::npos) {
    const std::size_t path_start = address.find('/', scheme_end + 3);
    address = path_start == std::string_view::npos ? std::string_view() : address.substr(path_start);
  }
  if (address.ends_with('/')) address.remove_suffix(1);
  return utf8_lossy(percent_decode(address));
}

std::string page_content_type(std::string_view path, std::span<const std::uint8_t> body) {
  if (!path.ends_with(".svg")) {
    if (auto sniffed = sniff(body)) return std::string(*sniffed);
  }
  return std::string(type_by_extension(path));
}

PageResponse serve_page_file(const Assets& assets, std::string_view address, std::string_view origin) {
  std::string path = request_path(address);
  // Exactly one leading "/" is removed, so a path from either form of address gets the same key.
  if (path.empty()) path = "index.html";
  else if (path.starts_with('/')) path.erase(0, 1);
  const std::string key = "/" + path;

  PageResponse response;
  std::optional<std::vector<std::uint8_t>> body;
  // A lookup that fails to decode also falls through to the next candidate. For example, "/docs"
  // tries "/docs", "/docs.html" and "/docs/index.html", then the entry document.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string(kEntryDocument)}) {
    body = assets.lookup(candidate);
    if (body) break;
  }

  if (!body) {
    const std::string text =
        "The page files hold neither \"" + key + "\" nor the entry document \"" + std::string(kEntryDocument) + "\"";
    response.status = 500;
    response.content_type = "text/plain";
    response.body.assign(text.begin(), text.end());
  } else {
    response.status = 200;
    // The type is judged from the requested path, not from the candidate that matched. So a
    // fallback to the entry document is typed by its signature, or else by the requested
    // extension.
    response.content_type = page_content_type(path, *body);
    response.body = std::move(*body);
  }
  response.headers = {{"Content-Type", response.content_type},
                      {"Access-Control-Allow-Origin", std::string(origin)}};
  return response;
}

}  // namespace shell
