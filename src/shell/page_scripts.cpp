#include "shell/page_scripts.hpp"

#include <cstdio>

#include "shell/page_scripts_data.hpp"

namespace shell {

std::string bridge_script() { return std::string(kBridgeScript); }

std::string link_click_script() { return std::string(kLinkClickScript); }

std::string event_dispatch_script(std::string_view event, std::string_view listeners_json,
                                  std::string_view payload_json) {
  std::string script = "window.__VLR_EVENT_INTERNALS__.dispatch(";
  script += json_quote(event);
  script += ',';
  script += listeners_json;
  script += ',';
  script += payload_json;
  script += ");";
  return script;
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end lines in older JavaScript engines.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace shell
