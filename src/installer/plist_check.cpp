// The checks a property list's bytes pass before libplist reads them.
//
// libplist 2.2 (Debian 12) builds and frees its tree recursively and, for the
// binary form, takes time quadratic in the nesting depth; it copies a binary
// object once for every reference to it, so a few hundred bytes of shared
// references expand into millions of nodes; and plist_get_string_val asserts
// that a string holds no NUL. So the bytes are looked at first, with nothing
// built: the binary form object by object from its offset table, the XML form
// as a scan of its element nesting.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "installer/package_internal.hpp"

namespace installer {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

base::Error invalid() { return base::Error("Not a valid XML or binary property list"); }

base::Error too_deep() {
  return base::Error("The property list is nested more than " + std::to_string(kMaxPlistDepth) + " levels deep");
}

// --- the binary form ------------------------------------------------------

std::uint64_t read_be(const unsigned char* at, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value = value << 8 | at[i];
  return value;
}

bool is_power_width(std::uint64_t width) { return width == 1 || width == 2 || width == 4 || width == 8; }

// One object as its marker describes it.
struct Object {
  unsigned kind = 0;          // the marker's high four bits
  std::uint64_t count = 0;    // elements, bytes or UTF-16 code units
  std::size_t content = 0;    // where what follows the marker and its count begins
  std::uint64_t size = 0;     // marker, count and content, references included
};

constexpr unsigned kAscii = 0x5, kUtf16 = 0x6, kArray = 0xA, kSet = 0xC, kDict = 0xD;

class BinaryCheck {
 public:
  explicit BinaryCheck(std::string_view bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  base::Status run() {
    // The trailer: six unused bytes, the widths of offsets and references,
    // then the object count, the top object and the offset table's place.
    if (size_ < kBinaryMagic.size() + kTrailerSize) return base::fail(invalid());
    const unsigned char* trailer = data_ + size_ - kTrailerSize;
    offset_size_ = trailer[6];
    ref_size_ = trailer[7];
    count_ = read_be(trailer + 8, 8);
    const std::uint64_t top = read_be(trailer + 16, 8);
    const std::uint64_t table = read_be(trailer + 24, 8);
    const std::uint64_t table_room = size_ - kTrailerSize;
    if (!is_power_width(offset_size_) || !is_power_width(ref_size_) || count_ == 0 || top >= count_)
      return base::fail(invalid());
    if (table <= kBinaryMagic.size() || table > table_room || count_ > (table_room - table) / offset_size_)
      return base::fail(invalid());
    objects_end_ = static_cast<std::size_t>(table);
    state_.assign(static_cast<std::size_t>(count_), 0);

    TRY(visit(top));
    while (!path_.empty()) {
      Frame& frame = path_.back();
      if (frame.left == 0) {
        state_[frame.index] &= static_cast<unsigned char>(~kOnPath);
        path_.pop_back();
        continue;
      }
      const std::uint64_t child = read_be(data_ + frame.refs, ref_size_);
      frame.refs += ref_size_;
      --frame.left;
      if (child >= count_) return base::fail(invalid());
      TRY(visit(child));  // may add a frame: `frame` is not used past here
    }
    return {};
  }

 private:
  static constexpr unsigned char kOnPath = 1, kChecked = 2;

  struct Frame {
    std::size_t index;  // the container
    std::size_t refs;   // its next reference
    std::uint64_t left; // references still to follow
  };

  base::Result<Object> object_at(std::size_t index) const {
    const std::uint64_t offset = read_be(data_ + objects_end_ + index * offset_size_, offset_size_);
    if (offset < kBinaryMagic.size() || offset >= objects_end_) return base::fail(invalid());
    std::size_t at = static_cast<std::size_t>(offset);
    const unsigned marker = data_[at++];
    Object object;
    object.kind = marker >> 4;
    const unsigned info = marker & 0xF;
    std::uint64_t content = 0;
    switch (object.kind) {
      case 0x0:  // null, false, true, fill
        if (info != 0x0 && info != 0x8 && info != 0x9 && info != 0xF) return base::fail(invalid());
        break;
      case 0x1:  // integer of 1, 2, 4, 8 or 16 bytes
        if (info > 4) return base::fail(invalid());
        content = std::uint64_t{1} << info;
        break;
      case 0x2:  // real of 4 or 8 bytes
        if (info != 2 && info != 3) return base::fail(invalid());
        content = std::uint64_t{1} << info;
        break;
      case 0x3:  // date
        if (info != 3) return base::fail(invalid());
        content = 8;
        break;
      case 0x8:  // UID
        content = info + 1;
        break;
      case 0x4:  // data
      case kAscii:
      case kUtf16:
      case kArray:
      case kSet:
      case kDict: {
        object.count = info;
        if (info == 0xF) {
          // A larger count follows as an integer object of 1, 2, 4 or 8 bytes.
          if (at >= objects_end_) return base::fail(invalid());
          const unsigned count_marker = data_[at++];
          const unsigned width = 1u << (count_marker & 0xF);
          if (count_marker >> 4 != 0x1 || width > 8 || width > objects_end_ - at) return base::fail(invalid());
          object.count = read_be(data_ + at, width);
          at += width;
        }
        std::uint64_t unit = 1;
        if (object.kind == kUtf16) unit = 2;
        if (object.kind == kArray || object.kind == kSet) unit = ref_size_;
        if (object.kind == kDict) unit = 2 * ref_size_;
        if (object.count > (objects_end_ - at) / unit) return base::fail(invalid());
        content = object.count * unit;
        break;
      }
      default:
        return base::fail(invalid());
    }
    if (content > objects_end_ - at) return base::fail(invalid());
    object.content = at;
    object.size = at - offset + content;
    return object;
  }

  bool holds_nul(const Object& object) const {
    const unsigned char* content = data_ + object.content;
    if (object.kind == kAscii) return std::memchr(content, 0, static_cast<std::size_t>(object.count)) != nullptr;
    if (object.kind == kUtf16) {
      for (std::uint64_t i = 0; i < object.count; ++i)
        if (content[2 * i] == 0 && content[2 * i + 1] == 0) return true;
    }
    return false;
  }

  base::Status visit(std::uint64_t index64) {
    const auto index = static_cast<std::size_t>(index64);
    if (state_[index] & kOnPath) return base::fail("The property list holds a reference cycle");
    if (path_.size() >= kMaxPlistDepth) return base::fail(too_deep());
    const Object object = TRY(object_at(index));
    // libplist copies an object for every reference to it: count each copy
    // as a file without shared objects would hold it (the object and its
    // offset; the reference is part of the container) against the size cap.
    written_out_ += object.size + offset_size_;
    if (written_out_ > kMaxPlistBytes)
      return base::fail("The property list is larger than " + base::byte_size_text(kMaxPlistBytes) +
                        " once its shared values are written out");
    if (!(state_[index] & kChecked)) {
      if (holds_nul(object)) return base::fail("The property list holds a string with a NUL character");
      state_[index] |= kChecked;
    }
    const bool container = object.kind == kArray || object.kind == kSet || object.kind == kDict;
    if (container && object.count > 0) {
      state_[index] |= kOnPath;
      path_.push_back({index, object.content, object.kind == kDict ? 2 * object.count : object.count});
    }
    return {};
  }

  const unsigned char* data_;
  std::size_t size_;
  unsigned offset_size_ = 0, ref_size_ = 0;
  std::uint64_t count_ = 0;
  std::size_t objects_end_ = 0;  // the offset table's place: objects lie before it
  std::vector<unsigned char> state_;
  std::vector<Frame> path_;
  std::uint64_t written_out_ = 0;
};

// --- the XML form -----------------------------------------------------------

// The place of `terminator` after `from`, when no double quote before it is
// left open. libplist skips double-quoted text while it looks for the end of
// a declaration or tag; a quote left open would let it find another end
// than this scan, so such markup is refused whole.
base::Result<std::size_t> unquoted_end(std::string_view text, std::size_t from, std::string_view terminator,
                                       bool any_of = false) {
  const std::size_t end = any_of ? text.find_first_of(terminator, from) : text.find(terminator, from);
  if (end == std::string_view::npos) return base::fail(invalid());
  const std::string_view before = text.substr(from, end - from);
  if (std::count(before.begin(), before.end(), '"') % 2 != 0) return base::fail(invalid());
  return end;
}

base::Status check_xml(std::string_view text) {
  // XML never holds NUL; libplist would compare names and texts up to it.
  if (text.find('\0') != std::string_view::npos) return base::fail(invalid());
  // The <plist> element around the root value is one more level.
  constexpr std::size_t kMaxElementDepth = kMaxPlistDepth + 1;
  std::size_t depth = 0;
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<?")) {
      at = TRY(unquoted_end(text, at + 1, "?>")) + 2;
    } else if (rest.starts_with("<!--")) {
      const std::size_t end = text.find("-->", at + 4);
      if (end == std::string_view::npos) return base::fail(invalid());
      at = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = text.find("]]>", at + 9);
      if (end == std::string_view::npos) return base::fail(invalid());
      at = end + 3;
    } else if (rest.starts_with("<!DOCTYPE")) {
      at = TRY(unquoted_end(text, at + 9, "[>", true));
      // An internal subset runs to "]>".
      if (text[at] == '[') at = TRY(unquoted_end(text, at, "]>")) + 1;
      ++at;
    } else if (rest.starts_with("<!")) {
      return base::fail(invalid());
    } else {
      const bool closing = rest.starts_with("</");
      const std::size_t name = at + (closing ? 2 : 1);
      const std::size_t name_end = text.find_first_of(" \t\r\n<>", name);
      if (name_end == std::string_view::npos || name_end == name) return base::fail(invalid());
      const std::size_t end = TRY(unquoted_end(text, name_end, "<>", true));
      if (text[end] != '>') return base::fail(invalid());
      if (closing) {
        if (depth == 0) return base::fail(invalid());
        --depth;
      } else if (text[end - 1] != '/' && ++depth > kMaxElementDepth) {
        return base::fail(too_deep());
      }
      at = end + 1;
    }
  }
  return {};
}

}  // namespace

bool is_binary_plist(std::string_view bytes) { return bytes.starts_with(kBinaryMagic); }

base::Status check_plist_bytes(std::string_view bytes) {
  if (is_binary_plist(bytes)) return BinaryCheck(bytes).run();
  return check_xml(bytes);
}

}  // namespace installer
