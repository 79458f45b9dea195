// The embedded page files and how the shell serves them.
//
// The build compresses every file of the page's build output with Brotli into
// a constant table (see tools/embed_page_files.cpp). At run time each request
// unpacks its file again; nothing is cached and nothing is read from disk.
//
// Pure C++: the GTK side only hands a request address to `serve_page_file`
// and passes the answer on to the web view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// One stored file: its absolute path ("/index.html") and its complete Brotli
// stream, both borrowed from constant data.
struct PageFile {
  std::string_view path;
  std::span<const std::uint8_t> stored;
};

// A script or style source hash of the form 'sha256-<Base64>', for a content
// security policy.
struct ContentHash {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string_view value;
};

struct PageHashes {
  std::string_view page_path;
  std::span<const ContentHash> hashes;
};

// The shell's asset interface: where the page files come from.
class Assets {
 public:
  virtual ~Assets() = default;
  // Set-up hook, called once when the shell starts serving.
  virtual void prepare() = 0;
  // The unpacked bytes of the file stored under `key`, or nothing.
  virtual std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const = 0;
  // Every stored (still compressed) file.
  virtual std::span<const PageFile> all_files() const = 0;
  // The hashes that apply to the page at `page_path`.
  virtual std::vector<ContentHash> content_hashes(std::string_view page_path) const = 0;
};

// The embedded page files: a constant table of Brotli streams.
class PageFileProvider final : public Assets {
 public:
  PageFileProvider(std::span<const PageFile> files, std::span<const ContentHash> shared_hashes,
                   std::span<const PageHashes> per_page_hashes)
      : files_(files), shared_hashes_(shared_hashes), per_page_hashes_(per_page_hashes) {}

  void prepare() override {}
  // Nothing when the key is not stored, or when its stream does not decode
  // completely (a partly unpacked file is never handed out).
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const override;
  std::span<const PageFile> all_files() const override { return files_; }
  std::vector<ContentHash> content_hashes(std::string_view page_path) const override;

  std::span<const ContentHash> shared_hashes() const { return shared_hashes_; }

 private:
  std::span<const PageFile> files_;
  std::span<const ContentHash> shared_hashes_;
  std::span<const PageHashes> per_page_hashes_;
};

// Unpacks one complete Brotli stream, 4,096 bytes of input and output at a
// time. Nothing when the stream is corrupt, ends early or is followed by
// further bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored);

// ---- Serving ---------------------------------------------------------------

struct PageResponse {
  int status = 200;
  std::string content_type;
  // "Content-Type" and "Access-Control-Allow-Origin", in that order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// The request path of an address on the application's scheme: cut at the
// first "?" or "#", scheme and host removed, one trailing "/" removed, then
// percent-decoded as UTF-8 (invalid sequences replaced by U+FFFD). An
// address without "://" is taken as a path already.
std::string request_path(std::string_view address);

// The content type of `body` served for `path`: a recognised file signature
// first (unless the path ends in ".svg"), else the path's extension.
std::string page_content_type(std::string_view path, std::span<const std::uint8_t> body);

// Answers one request on the application's scheme. `origin` is the
// application's own origin ("<scheme>://<host>"), sent back in
// "Access-Control-Allow-Origin". A path that names no file gets
// "/index.html"; when even that is missing the answer has status 500.
PageResponse serve_page_file(const Assets& assets, std::string_view address, std::string_view origin);

}  // namespace shell
