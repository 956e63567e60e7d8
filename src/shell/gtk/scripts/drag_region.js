// Lets the person move the window by pressing on an element marked data-quorvane-drag-region,
// and maximise or restore it with a double press. Only the marked element itself counts: a press
// on a button or link inside the bar is the page's.
(function () {
  'use strict';
  if (location.origin !== 'quorvane://localhost') return;
  var attribute = 'data-quorvane-drag-region';

  document.addEventListener('mousedown', function (event) {
    var element = event.target;
    if (event.button !== 0 || !(element instanceof Element) || !element.hasAttribute(attribute)) return;
    var command;
    if (event.detail === 1) command = 'plugin:window|start_dragging';
    else if (event.detail === 2) command = 'plugin:window|internal_toggle_maximize';
    else return;
    // The window manager takes the pointer from here; no text selection or focus change.
    event.preventDefault();
    window.__quorvane.invoke(command, {}).catch(function (error) {
      console.error(error);
    });
  });
})();
