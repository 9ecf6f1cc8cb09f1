import './style.css';

import { startChat } from './chat.js';
import { reporting } from './errors.js';
import { refreshLibrary, startLibrary } from './library.js';

const views = { chat: document.getElementById('chat-view'), library: document.getElementById('library-view') };
const tabs = { chat: document.getElementById('show-chat'), library: document.getElementById('show-library') };

function show(name) {
  for (const [view, element] of Object.entries(views)) {
    element.hidden = view !== name;
    tabs[view].setAttribute('aria-pressed', String(view === name));
  }
  if (name === 'library') reporting(refreshLibrary);
}

tabs.chat.addEventListener('click', () => show('chat'));
tabs.library.addEventListener('click', () => show('library'));
startLibrary();
startChat();
