// embed_page_files: compresses every file of a page build output with Brotli
// (22-bit window) into a C++ source with a constant table of paths and
// streams, and a function that returns a shell::PageFileProvider over it.
//
//   embed_page_files --output FILE --function NAME [--namespace NS]
//                    [--quality 0-11] [--shared-script FILE]... FOLDER
//
// Every regular file under FOLDER is stored under its path relative to FOLDER
// with a "/" in front. Inline <script> and <style> elements of the HTML files
// are hashed ('sha256-<Base64>') into that page's hash list; each
// --shared-script file is hashed into the list shared by every page.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path output;
  std::string function;
  std::string name_space;
  int quality = BROTLI_MAX_QUALITY;
  std::vector<fs::path> shared_scripts;
  fs::path folder;
};

struct Hash {
  bool script = true;
  std::string value;
};

struct StoredFile {
  std::string path;  // "/index.html"
  std::size_t original_size = 0;
  std::string stored;
  std::vector<Hash> hashes;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "embed_page_files: " << message << "\n";
  std::exit(1);
}

std::optional<Options> parse_arguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + std::string(arg));
      return argv[++i];
    };
    if (arg == "--output") options.output = value();
    else if (arg == "--function") options.function = value();
    else if (arg == "--namespace") options.name_space = value();
    else if (arg == "--quality") options.quality = std::atoi(value().c_str());
    else if (arg == "--shared-script") options.shared_scripts.emplace_back(value());
    else if (arg.starts_with("--")) die("unknown option " + std::string(arg));
    else if (options.folder.empty()) options.folder = arg;
    else die("more than one page folder given");
  }
  if (options.output.empty() || options.function.empty() || options.folder.empty()) return std::nullopt;
  if (options.quality < BROTLI_MIN_QUALITY || options.quality > BROTLI_MAX_QUALITY) die("quality out of range");
  return options;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in && !in.eof()) die("cannot read " + path.string());
  return ss.str();
}

bool is_text(std::string_view path) {
  for (std::string_view ext : {".html", ".js", ".mjs", ".css", ".txt", ".json", ".svg", ".map"})
    if (path.ends_with(ext)) return true;
  return false;
}

std::string compress(const std::string& data, int quality, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) out.resize(16);  // the bound is 0 only on overflow; an empty input still needs bytes
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, 22, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    die("Brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "'";
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Hashes of the inline <script> (without a src attribute) and <style>
// elements of an HTML document.
std::vector<Hash> inline_hashes(const std::string& html) {
  std::vector<Hash> out;
  const std::string low = lower(html);
  for (const auto& [tag, script] : {std::pair<std::string_view, bool>{"script", true}, {"style", false}}) {
    const std::string open = "<" + std::string(tag);
    const std::string close = "</" + std::string(tag);
    for (std::size_t at = low.find(open); at != std::string::npos; at = low.find(open, at + 1)) {
      const char after = at + open.size() < low.size() ? low[at + open.size()] : '\0';
      if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r') continue;
      const std::size_t tag_end = low.find('>', at);
      if (tag_end == std::string::npos) break;
      const std::string attributes = low.substr(at + open.size(), tag_end - at - open.size());
      const std::size_t end = low.find(close, tag_end);
      if (end == std::string::npos) break;
      const bool external = script && (attributes.find(" src=") != std::string::npos ||
                                       attributes.find("\tsrc=") != std::string::npos ||
                                       attributes.find("\nsrc=") != std::string::npos);
      if (!external) out.push_back({script, sha256_source_hash(std::string_view(html).substr(tag_end + 1, end - tag_end - 1))});
      at = end;
    }
  }
  return out;
}

// A C++ string literal for any bytes: printable ASCII as it is, everything
// else (and quotes, backslashes, question marks) as three-digit octal escapes.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

std::string hash_initializer(const Hash& h) {
  return std::string("{shell::ContentHash::Kind::") + (h.script ? "script" : "style") + ", " + literal(h.value) + "}";
}

std::string generate(const Options& options, const std::vector<StoredFile>& files, const std::vector<Hash>& shared) {
  std::ostringstream out;
  out << "// Generated by embed_page_files from the page build output. Do not edit.\n"
         "#include <cstdint>\n\n#include \"shell/page_files.hpp\"\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const StoredFile& f = files[i];
    out << "// " << f.path << ": " << f.original_size << " bytes, " << f.stored.size() << " stored\n";
    out << "const std::uint8_t kStored" << i << "[] = {";
    for (std::size_t k = 0; k < f.stored.size(); ++k) {
      if (k % 20 == 0) out << "\n   ";
      out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(f.stored[k])) << ',';
    }
    out << "\n};\n\n";
  }
  if (!files.empty()) {
    out << "const shell::PageFile kFiles[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
      out << "    {" << literal(files[i].path) << ", kStored" << i << "},\n";
    out << "};\n\n";
  }
  if (!shared.empty()) {
    out << "const shell::ContentHash kSharedHashes[] = {\n";
    for (const Hash& h : shared) out << "    " << hash_initializer(h) << ",\n";
    out << "};\n\n";
  }
  std::size_t pages = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].hashes.empty()) continue;
    out << "const shell::ContentHash kPageHashes" << i << "[] = {\n";
    for (const Hash& h : files[i].hashes) out << "    " << hash_initializer(h) << ",\n";
    out << "};\n\n";
    ++pages;
  }
  if (pages) {
    out << "const shell::PageHashes kPerPage[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!files[i].hashes.empty()) out << "    {" << literal(files[i].path) << ", kPageHashes" << i << "},\n";
    out << "};\n\n";
  }
  out << "}  // namespace\n\n";
  if (!options.name_space.empty()) out << "namespace " << options.name_space << " {\n\n";
  out << "shell::PageFileProvider " << options.function << "() {\n"
      << "  return shell::PageFileProvider("
      << (files.empty() ? "std::span<const shell::PageFile>()" : "kFiles") << ", "
      << (shared.empty() ? "std::span<const shell::ContentHash>()" : "kSharedHashes") << ", "
      << (pages ? "kPerPage" : "std::span<const shell::PageHashes>()") << ");\n}\n";
  if (!options.name_space.empty()) out << "\n}  // namespace " << options.name_space << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = parse_arguments(argc, argv);
  if (!parsed) {
    std::cerr << "usage: embed_page_files --output FILE --function NAME [--namespace NS] [--quality 0-11]\n"
                 "                        [--shared-script FILE]... FOLDER\n";
    return 2;
  }
  const Options& options = *parsed;
  std::error_code ec;
  if (!fs::is_directory(options.folder, ec)) die("the page folder " + options.folder.string() + " does not exist");

  std::vector<StoredFile> files;
  for (auto it = fs::recursive_directory_iterator(options.folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    StoredFile file;
    file.path = "/" + fs::relative(it->path(), options.folder).generic_string();
    const std::string content = read_whole(it->path());
    file.original_size = content.size();
    file.stored = compress(content, options.quality, is_text(file.path));
    if (file.path.ends_with(".html")) file.hashes = inline_hashes(content);
    files.push_back(std::move(file));
  }
  if (ec) die("cannot list " + options.folder.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const StoredFile& a, const StoredFile& b) { return a.path < b.path; });

  std::vector<Hash> shared;
  for (const fs::path& script : options.shared_scripts) shared.push_back({true, sha256_source_hash(read_whole(script))});

  const std::string source = generate(options, files, shared);
  if (options.output.has_parent_path()) fs::create_directories(options.output.parent_path(), ec);
  const fs::path temporary = options.output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << source;
    if (!out.flush()) die("cannot write " + temporary.string());
  }
  fs::rename(temporary, options.output, ec);
  if (ec) die("cannot write " + options.output.string() + ": " + ec.message());
  return 0;
}
