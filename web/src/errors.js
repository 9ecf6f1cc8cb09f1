// The one place where failures are shown: the daemon's own message.

const banner = document.getElementById('error');

export function showError(error) {
  banner.textContent = error instanceof Error ? error.message : String(error);
  banner.hidden = false;
}

export function clearError() {
  banner.hidden = true;
  banner.textContent = '';
}

// Runs `action`, showing its failure instead of throwing it.
export async function reporting(action) {
  try {
    clearError();
    return await action();
  } catch (error) {
    if (error.name !== 'AbortError') showError(error);
    return undefined;
  }
}
