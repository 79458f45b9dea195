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
