// Scripts the shell injects into the top frame of every page before the
// page's own script runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

// The name of the script message handler that carries page calls.
inline constexpr std::string_view kMessageHandler = "vlrBridge";

// The script interface the page's bridge module sits on:
//   window.__VLR_INTERNALS__.invoke(cmd, args, options) -> Promise
//   window.__VLR_INTERNALS__.transformCallback(callback, once) -> number
//   window.__VLR_EVENT_INTERNALS__.unregisterListener(event, eventId)
// and the shell's way in for answers:
//   window.__VLR_INTERNALS__.settle(pageToken, callId, envelopeJson)
std::string bridge_script();

// The link opener's click handler: hands qualifying link clicks to
// `plugin:opener|open_url` instead of the web view.
std::string link_click_script();

// The script that delivers one event to the listeners `listeners_json` (a JSON
// array of [eventId, handlerId] pairs) of the page.
std::string event_dispatch_script(std::string_view event, std::string_view listeners_json,
                                  std::string_view payload_json);

// The script that hands the answer `envelope_json` (the envelope's JSON
// text) to call `call_id` of the page whose token is `page_token`; the page
// parses the text itself.
std::string answer_script(std::string_view page_token, std::uint64_t call_id, std::string_view envelope_json);

// `text` as a JSON string literal that is also a JavaScript string literal:
// json::append_quoted's form (bytes that are not UTF-8 become U+FFFD) with
// U+2028 and U+2029 escaped.
std::string json_quote(std::string_view text);

}  // namespace shell
