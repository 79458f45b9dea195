#include "shell/page_scripts.hpp"

#include <cstdio>

namespace shell {

std::string bridge_script() {
  std::string script = R"JS((function () {
  'use strict';
  if (window.__VLR_INTERNALS__) return;
  var HANDLER = @HANDLER@;
  var callbacks = new Map();

  function randomId() {
    var id;
    do { id = window.crypto.getRandomValues(new Uint32Array(1))[0]; } while (id === 0 || callbacks.has(id));
    return id;
  }

  function transformCallback(callback, once) {
    var id = randomId();
    callbacks.set(id, { callback: callback, once: !!once });
    return id;
  }

  function runCallback(id, data) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    if (typeof entry.callback === 'function') entry.callback(data);
  }

  function messageText(error) {
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(cmd, args, options) {
    void options;
    return new Promise(function (resolve, reject) {
      var handlers = window.webkit && window.webkit.messageHandlers;
      var handler = handlers && handlers[HANDLER];
      if (!handler) { reject('The command bridge is not available'); return; }
      var argsText;
      try {
        argsText = JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        reject('invalid args for command ' + cmd + ': ' + messageText(error));
        return;
      }
      if (argsText === undefined) argsText = '{}';
      handler.postMessage({ cmd: String(cmd), args: argsText }).then(function (text) {
        var envelope;
        try { envelope = JSON.parse(text); } catch (error) { reject('invalid reply: ' + messageText(error)); return; }
        if (envelope.ok) resolve(envelope.value === undefined ? null : envelope.value);
        else reject(envelope.error);
      }, function (error) { reject(messageText(error)); });
    });
  }

  var removed = new Set();

  function unregisterListener(event, eventId) {
    void event;
    removed.add(eventId);
  }

  function dispatch(event, listeners, payload) {
    for (var i = 0; i < listeners.length; i++) {
      var eventId = listeners[i][0];
      if (removed.has(eventId)) continue;
      try {
        runCallback(listeners[i][1], { event: event, id: eventId, payload: payload });
      } catch (error) {
        setTimeout(function () { throw error; });
      }
    }
  }

  Object.defineProperty(window, '__VLR_INTERNALS__', {
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback, runCallback: runCallback }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__VLR_EVENT_INTERNALS__', {
    value: Object.freeze({ unregisterListener: unregisterListener, dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  const std::string marker = "@HANDLER@";
  script.replace(script.find(marker), marker.size(), json_quote(kMessageHandler));
  return script;
}

std::string link_click_script() {
  return R"JS((function () {
  'use strict';
  var SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var node = event.target;
    while (node && !(node.nodeType === 1 && node.tagName.toLowerCase() === 'a' && node.hasAttribute('href'))) {
      node = node.parentNode;
    }
    if (!node || !node.href) return;
    if (!(node.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URL(node.href); } catch (error) { return; }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    window.__VLR_INTERNALS__.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";
}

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
