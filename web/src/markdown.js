// Model output is untrusted: it is rendered as Markdown in which raw HTML
// stays text, and what the parser makes is sanitised again before it becomes
// DOM, so no answer can run script, load a resource or leave the page.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';

const escapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const escapeHtml = (text) => text.replace(/[&<>"']/g, (c) => escapes[c]);

const marked = new Marked({
  gfm: true,
  renderer: {
    html: ({ text, block }) => (block ? `<p>${escapeHtml(text)}</p>` : escapeHtml(text)),
    // An image becomes its text: fetching it would tell a remote server
    // what the page shows.
    image: ({ text }) => escapeHtml(text),
  },
});

const purifier = DOMPurify(window);
purifier.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

const sanitizing = {
  ALLOWED_TAGS: ['a', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'li', 'ol', 'p', 'pre', 'strong', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul'],
  ALLOWED_ATTR: ['href', 'title', 'class', 'start', 'align', 'colspan', 'rowspan'],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
  RETURN_DOM_FRAGMENT: true,
};

async function copyText(text) {
  if (navigator.clipboard) return navigator.clipboard.writeText(text);
  // Pages on an address that is not a secure context have no clipboard API.
  const scratch = Object.assign(document.createElement('textarea'), { value: text });
  document.body.append(scratch);
  scratch.select();
  document.execCommand('copy');
  scratch.remove();
}

function addCopyButtons(fragment) {
  for (const block of fragment.querySelectorAll('pre')) {
    const button = Object.assign(document.createElement('button'), { type: 'button', className: 'copy', textContent: 'Copy' });
    button.addEventListener('click', async () => {
      await copyText(block.querySelector('code')?.textContent ?? block.textContent);
      button.textContent = 'Copied';
      setTimeout(() => { button.textContent = 'Copy'; }, 1500);
    });
    block.prepend(button);
  }
}

// `text` as Markdown, in place of what `element` held.
export function renderMarkdown(element, text) {
  const fragment = purifier.sanitize(marked.parse(text, { async: false }), sanitizing);
  addCopyButtons(fragment);
  element.replaceChildren(fragment);
}
