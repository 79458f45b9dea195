/*
 * Builds the JavaScript the shell runs in a page: it returns the compiled-in script texts, and it
 * composes calls into the page's bridge objects whose string arguments go through json_quote.
 */
#include "shell/page_scripts.hpp"

#include "json/json.hpp"
#include "shell/page_scripts_data.hpp"

namespace shell {

std::string bridge_script() { return std::string(kBridgeScript); }

std::string link_click_script() { return std::string(kLinkClickScript); }

std::string event_dispatch_script(std::string_view event, std::string_view listeners_json,
                                  std::string_view payload_json) {
  std::string script = "window.__VLR_EVENT_INTERNALS__.dispatch(";
  script += json_quote(event);
  script += ',';
  // listeners_json and payload_json are inserted as they are, so callers must pass valid JSON
  // text.
  script += listeners_json;
  script += ',';
  script += payload_json;
  script += ");";
  return script;
}

std::string answer_script(std::string_view page_token, std::uint64_t call_id, std::string_view envelope_json) {
  std::string script = "window.__VLR_INTERNALS__.settle(";
  script += json_quote(page_token);
  script += ',';
  script += std::to_string(call_id);
  script += ',';
  // The envelope goes in as a quoted string rather than an object literal.
  script += json_quote(envelope_json);
  script += ");";
  return script;
}

std::string json_quote(std::string_view text) {
  std::string quoted;
  json::append_quoted(quoted, text);
  // U+2028 and U+2029, which JSON leaves as they are, end lines in older
  // JavaScript engines.
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted.compare(i, 2, "\xE2\x80") == 0 && i + 2 < quoted.size() &&
        (quoted[i + 2] == '\xA8' || quoted[i + 2] == '\xA9')) {
      out += quoted[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += quoted[i];
    }
  }
  return out;
}

}  // namespace shell
