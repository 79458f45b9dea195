// Scripts the shell injects into the top frame of every page before the
// page's own script runs.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// The name of the script message handler that carries page calls.
inline constexpr std::string_view kMessageHandler = "vlrBridge";

// The script interface the page's bridge module sits on:
//   window.__VLR_INTERNALS__.invoke(cmd, args, options) -> Promise
//   window.__VLR_INTERNALS__.transformCallback(callback, once) -> number
//   window.__VLR_EVENT_INTERNALS__.unregisterListener(event, eventId)
std::string bridge_script();

// The link opener's click handler: hands qualifying link clicks to
// `plugin:opener|open_url` instead of the web view.
std::string link_click_script();

// The script that delivers one event to the listeners `listeners_json` (a JSON
// array of [eventId, handlerId] pairs) of the page.
std::string event_dispatch_script(std::string_view event, std::string_view listeners_json,
                                  std::string_view payload_json);

// `text` as a JSON string literal that is also a JavaScript string literal:
// json::append_quoted's form (bytes that are not UTF-8 become U+FFFD) with
// U+2028 and U+2029 escaped.
std::string json_quote(std::string_view text);

}  // namespace shell
