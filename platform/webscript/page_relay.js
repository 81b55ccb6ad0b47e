// The channel's end in a script world of its own, which the page's script cannot reach: it
// passes the requests of this page's objects (page_objects.js, in the page's world) to the
// host and the host's answers back, over a message port that page_objects.js hands it as the
// document starts. A port is no listener of the document, so document.open() leaves it be,
// and what arrives on it comes in a task of its own, which a document that has gone never runs.
(function () {
  'use strict';
  if (typeof qt === 'undefined' || !qt.webChannelTransport) return;
  const methods = new Set(['hello', 'create', 'get', 'put', 'invoke', 'release']);
  let port = null, host = null;

  // Taken before any of the page's own listeners sees it, and kept from them; an event the
  // page's script made itself is not the one page_objects.js posted.
  const handshake = event => {
    if (port || !event.isTrusted || event.source !== window || event.data !== 'zarn-page-objects' ||
        event.ports.length !== 1)
      return;
    event.stopImmediatePropagation();
    window.removeEventListener('message', handshake, true);
    port = event.ports[0];
    connect();
  };
  window.addEventListener('message', handshake, true);

  new QWebChannel(qt.webChannelTransport, channel => {
    host = channel.objects.zarnPageObjects;
    connect();
  });

  function connect() {
    if (!port || !host) return;
    host.reply.connect((to, call, answer) => port.postMessage(JSON.stringify({to, call, answer})));
    port.onmessage = event => {
      let request;
      try {
        request = JSON.parse(event.data);
      } catch (notJson) {
        return;
      }
      if (request && methods.has(request.method) && Array.isArray(request.message))
        host[request.method](...request.message);
    };
    port.postMessage('ready');
  }
})();
