// The window's header strip: the person drags the window by it. Light or dark follows the
// system through the stylesheet's colour-scheme query.
import './style.css';

const root = document.getElementById('root');
const header = document.createElement('header');
header.className = 'header';
header.setAttribute('data-quorvane-drag-region', '');
header.textContent = 'Quorvane';
root.replaceChildren(header);
