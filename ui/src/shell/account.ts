// The account as the page sees it: sign-in through the browser, device binding through a link
// (asked first), status, and sign-out. Every state shown comes from the back end's answers.
import { invoke, listen, type UnlistenFn } from '../bridge';
import { readJson, setSettings, storageKey, writeJson, writeStorage } from '../settings';
import { createStore } from '../lib/createStore';
import { errorText } from '../lib/errorText';

export interface Profile {
  id: string;
  email: string;
  name: string;
  tier: string;
}

export interface PendingSignIn {
  bindingCode: string;
  authUrl: string;
}

export interface AccountState {
  status: 'unknown' | 'anonymous' | 'signed_in';
  profile: Profile | null;
  pending: PendingSignIn | null;
  busy: boolean;
  error: string | null;
}

export const AUTH_CALLBACK_EVENT = 'auth-callback';
export const PROFILE_KEY = storageKey('account', 'profile');
export const MSG_SIGNIN_CANCELLED = 'Sign-in cancelled.';
export const MSG_BIND_FAILED = 'The link did not sign this device in.';
export const MSG_NOT_BIND_LINK = 'Velmo Agent does not know what to do with this link.';
export const BIND_CONFIRM_TITLE = 'Sign this device in to your Velmo account?';
export const BIND_CONFIRM_BODY =
  'A link asks to sign this device in. Continue only if you just asked for it on the Velmo website.';
export const signedInText = (p: Profile | null) => `Signed in${p?.email ? ` as ${p.email}` : ''}.`;

function storedProfile(): Profile | null {
  const p = readJson<Partial<Profile>>(PROFILE_KEY);
  return p && typeof p === 'object' ? toProfile(p) : null;
}

export function toProfile(v: unknown): Profile | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  return { id: text(o.id), email: text(o.email), name: text(o.name), tier: text(o.tier) || 'free' };
}

export const useAccountStore = createStore<AccountState>(() => ({
  status: 'unknown',
  profile: storedProfile(),
  pending: null,
  busy: false,
  error: null,
}));

const set = (p: Partial<AccountState>) => useAccountStore.setState(p);

async function takeToken(): Promise<void> {
  const token = await invoke('auth_current_access_token');
  setSettings({ authBearer: typeof token === 'string' ? token : '' });
}

async function becomeSignedIn(profile: Profile | null): Promise<void> {
  if (profile) writeJson(PROFILE_KEY, profile);
  set({ status: 'signed_in', profile: profile ?? useAccountStore.getState().profile, pending: null, error: null });
  await takeToken();
  try {
    await invoke('auth_heartbeat_start');
  } catch {
    // the session still works until the token expires; the next start tries again
  }
}

// Reads the status at start: a stored session gets a fresh access token for this run.
export async function refreshAccount(): Promise<void> {
  try {
    const st = (await invoke('auth_status')) as { kind?: string } | null;
    if (st?.kind !== 'signed_in') {
      set({ status: 'anonymous' });
      setSettings({ authBearer: '' });
      return;
    }
    set({ status: 'signed_in' });
    const token = await invoke('auth_current_access_token');
    if (typeof token === 'string' && token) {
      setSettings({ authBearer: token });
    } else {
      const profile = toProfile(await invoke('auth_refresh_session'));
      if (!profile) {
        // The service refused the stored session: the back end has signed the device out.
        set({ status: 'anonymous' });
        setSettings({ authBearer: '' });
        return;
      }
      await becomeSignedIn(profile);
      return;
    }
    await invoke('auth_heartbeat_start').catch(() => undefined);
  } catch (e) {
    set({ error: errorText(e) });
  }
}

let stopWaiting: UnlistenFn | null = null;

// Opens the sign-in page in the browser and waits for its callback; resolves when signed in,
// rejects with the back end's text otherwise.
export function startSignIn(): Promise<Profile | null> {
  cancelSignIn(false);
  set({ busy: true, error: null });
  return new Promise((resolve, reject) => {
    const fail = (e: unknown) => {
      stopWaiting?.();
      stopWaiting = null;
      const msg = errorText(e);
      set({ busy: false, pending: null, error: msg });
      reject(msg);
    };
    let started: { verifier: string; device_id: string } | null = null;
    const off = listen(AUTH_CALLBACK_EVENT, ({ payload }) => {
      const p = payload as { ok?: boolean; code?: string; error?: string } | null;
      if (!started) return;
      off();
      stopWaiting = null;
      if (!p?.ok || typeof p.code !== 'string') {
        fail(p?.error || 'sign-in failed');
        return;
      }
      invoke('auth_complete', { code: p.code, verifier: started.verifier, deviceId: started.device_id })
        .then(async (answer) => {
          const profile = toProfile(answer);
          await becomeSignedIn(profile);
          set({ busy: false });
          resolve(profile);
        })
        .catch(fail);
    });
    stopWaiting = () => {
      off();
      reject(MSG_SIGNIN_CANCELLED);
    };
    invoke('auth_start')
      .then((a) => {
        const r = a as { verifier: string; device_id: string; binding_code: string; auth_url: string };
        started = { verifier: r.verifier, device_id: r.device_id };
        set({ pending: { bindingCode: r.binding_code, authUrl: r.auth_url } });
      })
      .catch(fail);
  });
}

// Stops waiting for the browser (the attempt on the back end runs out by itself).
export function cancelSignIn(notify = true): void {
  const stop = stopWaiting;
  stopWaiting = null;
  if (stop) {
    set({ busy: false, pending: null, error: notify ? MSG_SIGNIN_CANCELLED : null });
    stop();
  }
}

export async function signOut(): Promise<void> {
  await invoke('auth_signout');
  writeStorage(PROFILE_KEY, null);
  setSettings({ authBearer: '' });
  set({ status: 'anonymous', profile: null, error: null });
}

// A link of the program's own scheme that binds this device (host "bind" or path "/bind").
export function isBindLink(uri: string): boolean {
  let u: URL;
  try {
    u = new URL(uri);
  } catch {
    return false;
  }
  if (u.protocol !== 'velmo:') return false;
  return u.hostname.toLowerCase() === 'bind' || u.pathname === '/bind';
}

export async function bindFromLink(uri: string): Promise<Profile | null> {
  const profile = toProfile(await invoke('auth_bind_from_uri', { uri }));
  if (profile) await becomeSignedIn(profile);
  return profile;
}
