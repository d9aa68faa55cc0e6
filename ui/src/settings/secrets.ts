// Secrets (provider keys, the sync key) live in the login keychain behind two back-end commands,
// never in local storage.

export type InvokeFn = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export const SECRET_GET_COMMAND = 'ui_secret_get';
export const SECRET_SET_COMMAND = 'ui_secret_set';
export const SECRET_NAME_PATTERN = /^[a-z][a-z0-9._-]{0,63}$/;
export const INVALID_SECRET_NAME = 'invalid secret name';
// A secret that is there but cannot be read (the keyring is locked).
export const KEYRING_LOCKED = 'keyring locked';

async function callInvoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const bridge = await import('../bridge');
  return bridge.invoke(cmd, args);
}

function checkName(name: string): void {
  if (!SECRET_NAME_PATTERN.test(name)) throw INVALID_SECRET_NAME;
}

// The stored text, or null when nothing is stored. Rejects with the back end's text
// ("keyring unavailable", "keyring locked") when the keychain could not be read: a secret that
// could not be read is never answered as absent, so no caller replaces it with a new one.
export async function getSecret(name: string): Promise<string | null> {
  checkName(name);
  const v = await callInvoke(SECRET_GET_COMMAND, { name });
  if (v === null) return null;
  if (typeof v === 'string') return v;
  throw KEYRING_LOCKED;
}

// Stores a secret; null deletes it.
export async function setSecret(name: string, value: string | null): Promise<void> {
  checkName(name);
  await callInvoke(SECRET_SET_COMMAND, { name, value });
}
