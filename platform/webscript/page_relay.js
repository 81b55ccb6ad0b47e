// The channel's end in a script world of its own, which the page's script cannot reach:
// it passes the requests of this page's objects (page_objects.js, in the page's world) to
// the host and the host's answers back, as events on the document. It is given only to
// pages of the program's folder, and the host checks each call again as it runs.
(function () {
  'use strict';
  if (typeof qt === 'undefined' || !qt.webChannelTransport) return;
  const methods = new Set(['hello', 'create', 'get', 'put', 'invoke', 'release']);
  new QWebChannel(qt.webChannelTransport, channel => {
    const host = channel.objects.zarnPageObjects;
    host.reply.connect((to, call, answer) => document.dispatchEvent(
        new CustomEvent('zarn-page-reply', {detail: JSON.stringify({to, call, answer})})));
    document.addEventListener('zarn-page-request', event => {
      let request;
      try {
        request = JSON.parse(event.detail);
      } catch (notJson) {
        return;
      }
      if (request && methods.has(request.method) && Array.isArray(request.message))
        host[request.method](...request.message);
    });
    document.dispatchEvent(new CustomEvent('zarn-page-ready'));
  });
})();
