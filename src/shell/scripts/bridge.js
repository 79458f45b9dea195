// The shell's script interface, run in the top frame of every page before the
// page's own script: invoke, transformCallback and the event listener registry.
(function () {
  'use strict';
  if (window.__VLR_INTERNALS__) return;
  var HANDLER = 'vlrBridge';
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

  // The bytes of an ArrayBuffer or of a typed array or DataView, else null.
  function bytesOf(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  function base64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  // A call's message: the arguments as JSON text, or raw bytes (as base64)
  // when `args` is an ArrayBuffer or a typed array.
  function message(cmd, args) {
    var bytes = bytesOf(args);
    if (bytes) return { cmd: String(cmd), bytes: base64(bytes) };
    var argsText = JSON.stringify(args === undefined ? {} : args);
    return { cmd: String(cmd), args: argsText === undefined ? '{}' : argsText };
  }

  function invoke(cmd, args, options) {
    void options;
    return new Promise(function (resolve, reject) {
      var handlers = window.webkit && window.webkit.messageHandlers;
      var handler = handlers && handlers[HANDLER];
      if (!handler) { reject('The command bridge is not available'); return; }
      var body;
      try {
        body = message(cmd, args);
      } catch (error) {
        reject('invalid args for command ' + cmd + ': ' + messageText(error));
        return;
      }
      handler.postMessage(body).then(function (text) {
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
