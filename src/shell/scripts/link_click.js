// The link opener's click handler: qualifying link clicks go to the desktop's
// default handler through plugin:opener|open_url instead of the web view.
(function () {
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
