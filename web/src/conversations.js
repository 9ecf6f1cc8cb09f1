// The conversations, kept in the browser's local storage so that a reload
// (or a later visit) finds them again.

const storageKey = 'corvane.conversations';
const activeKey = 'corvane.activeConversation';

function load() {
  try {
    const stored = JSON.parse(localStorage.getItem(storageKey) ?? '[]');
    return Array.isArray(stored) ? stored : [];
  } catch {
    return [];
  }
}

export const conversations = load();

export function save() {
  localStorage.setItem(storageKey, JSON.stringify(conversations));
}

// A new empty conversation, first in the list.
export function create(model) {
  const conversation = {
    // Not crypto.randomUUID(): a page on a LAN address over http lacks it.
    id: `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`,
    title: 'New chat',
    model,
    system: '',
    temperature: null,
    maxTokens: null,
    messages: [],
  };
  conversations.unshift(conversation);
  save();
  return conversation;
}

export function remove(conversation) {
  conversations.splice(conversations.indexOf(conversation), 1);
  save();
}

export function activeId() {
  return localStorage.getItem(activeKey);
}

export function setActiveId(id) {
  localStorage.setItem(activeKey, id);
}
