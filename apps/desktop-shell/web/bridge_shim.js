// The bridge between a page and the shell, run at document start in the top frame of every page
// the shell shows. A page posts with window.chrome.webview.postMessage(object) (the shell gets
// one JSON text) and listens for "message" events on window.chrome.webview (event.data is the
// parsed value); the shell delivers by calling window.__vaxoDeliver(rawJson) with a JSON text.
(function () {
  'use strict';
  if (window.chrome && window.chrome.webview && window.__vaxoDeliver) return;
  var stringify = JSON.stringify, parse = JSON.parse, defineProperty = Object.defineProperty;
  var freeze = Object.freeze, target = new EventTarget();
  var webview = freeze({
    postMessage: function (message) {
      var webkit = window.webkit;
      var handlers = webkit && webkit.messageHandlers;
      var handler = handlers && handlers.vaxo;
      if (!handler) return;
      handler.postMessage(stringify(message));
    },
    addEventListener: function (type, listener, options) {
      target.addEventListener(type, listener, options);
    },
    removeEventListener: function (type, listener, options) {
      target.removeEventListener(type, listener, options);
    }
  });
  var chrome = typeof window.chrome === 'object' && window.chrome !== null ? window.chrome : {};
  defineProperty(chrome, 'webview',
                 {value: webview, configurable: false, enumerable: true, writable: false});
  defineProperty(window, 'chrome',
                 {value: chrome, configurable: false, enumerable: true, writable: false});
  defineProperty(window, '__vaxoDeliver', {
    value: freeze(function (rawJson) {
      if (typeof rawJson !== 'string') return;
      target.dispatchEvent(new MessageEvent('message', {data: parse(rawJson)}));
    }),
    configurable: false,
    enumerable: false,
    writable: false
  });
})();
