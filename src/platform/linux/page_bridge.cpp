// The page's side of the bridge, injected before any of the page's scripts:
// window.__VELLORA__.invoke(command, args) -> Promise of the JSON result,
// rejected with the error text; window.__VELLORA__.listen(event, handler) ->
// Promise of an unlisten function, the handler getting {event, id, payload}
// with the payload parsed; an error a handler throws reaches the page as an
// "error" event on window. Messages go out through the WebKit message
// handler "vellora"; answers and events come back as calls of __answer and
// __event, made by the shell.
#include "platform/linux/desktop.h"

namespace vellora::platform::linux {

const char* page_bridge_script() {
  return R"JS((function () {
  'use strict';
  if (window.__VELLORA__) return;
  var pending = new Map();
  var listeners = new Map();
  var nextCall = 1;
  var nextListener = 1;

  // An error a listener throws would end in the shell's own script call and
  // be lost there; the page's error handlers get it instead, as if it had
  // escaped one of the page's own handlers.
  function reportToPage(err) {
    var message = err && err.message !== undefined ? String(err.message) : String(err);
    console.error(err);
    window.dispatchEvent(new ErrorEvent('error', { error: err, message: message }));
  }

  function post(message) {
    window.webkit.messageHandlers.vellora.postMessage(JSON.stringify(message));
  }

  var bridge = {
    invoke: function (command, args) {
      return new Promise(function (resolve, reject) {
        var id = nextCall++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post({ id: id, cmd: String(command), args: args === undefined || args === null ? {} : args });
        } catch (err) {
          pending.delete(id);
          reject(String(err && err.message ? err.message : err));
        }
      });
    },
    listen: function (event, handler) {
      var name = String(event);
      var id = nextListener++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return Promise.resolve(function () {
        var set = listeners.get(name);
        if (set) set.delete(id);
      });
    }
  };

  Object.defineProperty(bridge, '__answer', {
    value: function (id, ok, text) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      var value = JSON.parse(text);
      if (ok) call.resolve(value); else call.reject(value);
    }
  });
  Object.defineProperty(bridge, '__event', {
    value: function (name, text) {
      var set = listeners.get(name);
      if (!set) return;
      var payload = JSON.parse(text);
      Array.from(set.entries()).forEach(function (entry) {
        try {
          entry[1]({ event: name, id: entry[0], payload: payload });
        } catch (err) {
          reportToPage(err);
        }
      });
    }
  });
  Object.defineProperty(window, '__VELLORA__', { value: Object.freeze(bridge), enumerable: false });
})();)JS";
}

}  // namespace vellora::platform::linux
