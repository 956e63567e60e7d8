// Opens links that are meant to leave the window (target "_blank", or a Ctrl/Shift click) in the
// person's default program instead of navigating the window.
(function () {
  'use strict';
  if (location.origin !== 'quorvane://localhost') return;
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];

  function linkOf(event) {
    var path = event.composedPath ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node instanceof HTMLAnchorElement && node.hasAttribute('href')) return node;
    }
    return null;
  }

  function targetOf(link) {
    if (link.target) return link.target;
    var base = document.querySelector('base[target]');
    return base ? base.target : '';
  }

  // Registered on the window in the bubbling phase, so the page's own handlers have had their say.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = linkOf(event);
    if (!link) return;
    if (!(targetOf(link) === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var address;
    try {
      address = new URL(link.href);
    } catch (e) {
      return;
    }
    if (schemes.indexOf(address.protocol) < 0) return;
    event.preventDefault();
    // The program keeps no log: a refusal has nowhere to go and the window stays as it is.
    window.__quorvane.invoke('plugin:opener|open_url', { url: address.href }).catch(function () {});
  });
})();
