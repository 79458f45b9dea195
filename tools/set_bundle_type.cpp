// set_bundle_type: writes the package format code into a finished program
// file, so the program knows which kind of package it was shipped in.
//
//   set_bundle_type PROGRAM CODE      CODE: DEB, RPM, APP, MSI or NSS
//
// The program carries exactly one marker: "VLR_BUNDLE_TYPE_MARKER::" followed
// by three capital letters. The tool replaces those three letters in place
// and refuses a file with no marker or with more than one.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kPrefix = "VLR_BUNDLE_TYPE_MARKER::";

bool is_code(std::string_view text) {
  if (text.size() != 3) return false;
  for (char c : text)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: set_bundle_type PROGRAM CODE\n";
    return 2;
  }
  const std::string path = argv[1];
  const std::string_view code = argv[2];
  if (code != "DEB" && code != "RPM" && code != "APP" && code != "MSI" && code != "NSS") {
    std::cerr << "set_bundle_type: unknown code " << code << " (DEB, RPM, APP, MSI or NSS)\n";
    return 2;
  }

  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "set_bundle_type: cannot read " << path << "\n";
      return 1;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::size_t found = std::string::npos;
  int count = 0;
  for (std::size_t at = content.find(kPrefix); at != std::string::npos; at = content.find(kPrefix, at + 1)) {
    if (!is_code(std::string_view(content).substr(at + kPrefix.size(), 3))) continue;
    found = at + kPrefix.size();
    ++count;
  }
  if (count != 1) {
    std::cerr << "set_bundle_type: " << path << " holds " << count << " bundle-type markers, not one\n";
    return 1;
  }

  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(found));
  out.write(code.data(), 3);
  if (!out.flush()) {
    std::cerr << "set_bundle_type: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}
