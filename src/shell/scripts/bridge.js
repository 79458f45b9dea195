// The shell's script interface, run in the top frame of every page before the
// page's own script: invoke, transformCallback and the event listener registry.
//
// A call goes to the shell as a script message that carries the call's id
// and this document's token. The shell takes the message at once; the
// answer comes later, as events do: the shell runs settle() with the token,
// the call's id and the answer's JSON text. An answer with another token was
// meant for another document (one that this window showed before) and is
// left alone.
(function () {
  'use strict';
  if (window.__VLR_INTERNALS__) return;
  var HANDLER = 'vlrBridge';
  var callbacks = new Map();
  // Calls that wait for their answer, by call id.
  var pending = new Map();
  var nextCallId = 1;
  // 128 random bits, as 32 hex digits.
  var pageToken = Array.prototype.map.call(window.crypto.getRandomValues(new Uint32Array(4)), function (word) {
    return ('0000000' + word.toString(16)).slice(-8);
  }).join('');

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
  // when `args` is an ArrayBuffer or a typed array; with the call's id and
  // the document's token.
  function message(cmd, args, id) {
    var bytes = bytesOf(args);
    if (bytes) return { cmd: String(cmd), bytes: base64(bytes), id: id, token: pageToken };
    var argsText = JSON.stringify(args === undefined ? {} : args);
    return { cmd: String(cmd), args: argsText === undefined ? '{}' : argsText, id: id, token: pageToken };
  }

  function invoke(cmd, args, options) {
    void options;
    return new Promise(function (resolve, reject) {
      var handlers = window.webkit && window.webkit.messageHandlers;
      var handler = handlers && handlers[HANDLER];
      if (!handler) { reject('The command bridge is not available'); return; }
      var id = nextCallId++;
      var body;
      try {
        body = message(cmd, args, id);
      } catch (error) {
        reject('invalid args for command ' + cmd + ': ' + messageText(error));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      var taken;
      try {
        taken = handler.postMessage(body);
      } catch (error) {
        pending.delete(id);
        throw error;
      }
      // The shell takes the message or refuses it; a refused call has no
      // answer to wait for.
      taken.then(null, function (error) {
        if (pending.delete(id)) reject(messageText(error));
      });
    });
  }

  // The answer to call `id` of the document with `token`, as the envelope's
  // JSON text: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
  function settle(token, id, text) {
    if (token !== pageToken) return;
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    var envelope;
    try { envelope = JSON.parse(text); } catch (error) { call.reject('invalid reply: ' + messageText(error)); return; }
    if (envelope.ok) call.resolve(envelope.value === undefined ? null : envelope.value);
    else call.reject(envelope.error);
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
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback, runCallback: runCallback, settle: settle }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__VLR_EVENT_INTERNALS__', {
    value: Object.freeze({ unregisterListener: unregisterListener, dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
})();
