// One modal question at a time: a confirmation, or a line of text to enter.

const dialog = document.getElementById('ask');
const form = dialog.querySelector('form');
const text = document.getElementById('ask-text');
const problem = document.getElementById('ask-problem');
const input = document.getElementById('ask-input');
const optionLabel = document.getElementById('ask-option-label');
const option = document.getElementById('ask-option');
const optionText = document.getElementById('ask-option-text');
const ok = document.getElementById('ask-ok');

let answer = null;

form.addEventListener('submit', (event) => {
  event.preventDefault();
  const confirmed = event.submitter?.value !== 'cancel';
  if (confirmed && !input.hidden && input.required && input.value.trim() === '') return;
  answer = confirmed ? { value: input.value, option: option.checked } : null;
  dialog.close();
});

// Resolves to {value, option} when confirmed, null when cancelled.
// `input` is the initial text of an entry line (none without it), `option`
// the label of a checkbox, `secret` hides what is typed.
export function ask(question, { input: initial, option: optionLabelText, secret = false, problem: problemText,
  confirm = 'OK' } = {}) {
  text.textContent = question;
  problem.textContent = problemText ?? '';
  problem.hidden = !problemText;
  input.hidden = initial === undefined;
  input.required = initial !== undefined;
  input.type = secret ? 'password' : 'text';
  input.value = initial ?? '';
  optionLabel.hidden = optionLabelText === undefined;
  optionText.textContent = optionLabelText ?? '';
  option.checked = false;
  ok.textContent = confirm;
  answer = null;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(answer), { once: true });
    dialog.showModal();
    if (!input.hidden) input.select();
  });
}
