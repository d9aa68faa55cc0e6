// Links of the program's own scheme ("velmo:"): those that arrived with the start and those that
// arrive later. A device-binding link signs the device in, but only after the user agrees.
import { invoke, listen } from '../bridge';
import { pushToast, requestConfirm, type ConfirmOptions } from '../lib/toast';
import { BIND_CONFIRM_BODY, BIND_CONFIRM_TITLE, MSG_BIND_FAILED, MSG_NOT_BIND_LINK, bindFromLink, isBindLink, signedInText, type Profile } from './account';
import { errorText } from '../lib/errorText';

export const DEEP_LINK_EVENT = 'deep-link://new-url';

export interface LinkDeps {
  confirm(o: ConfirmOptions): Promise<boolean>;
  bind(uri: string): Promise<Profile | null>;
  toast(msg: string, kind?: string): void;
}

const defaultDeps: LinkDeps = {
  confirm: requestConfirm,
  bind: bindFromLink,
  toast: (msg, kind = 'ok') => pushToast(msg, { kind }),
};

export function linksOf(payload: unknown): string[] {
  const list = Array.isArray(payload) ? payload : [payload];
  return list.filter((x): x is string => typeof x === 'string' && /^velmo:/i.test(x));
}

export async function handleLink(uri: string, d: LinkDeps = defaultDeps): Promise<void> {
  if (!isBindLink(uri)) {
    d.toast(MSG_NOT_BIND_LINK, 'warn');
    return;
  }
  const yes = await d.confirm({ title: BIND_CONFIRM_TITLE, body: BIND_CONFIRM_BODY, confirmLabel: 'Sign in' });
  if (!yes) return;
  try {
    const profile = await d.bind(uri);
    if (profile) d.toast(signedInText(profile));
    else d.toast(MSG_BIND_FAILED, 'err');
  } catch (e) {
    d.toast(errorText(e), 'err');
  }
}

// Handles the links the program was started with, then every later one. Returns the unlisten.
export function startLinkHandling(d: LinkDeps = defaultDeps): () => void {
  const off = listen(DEEP_LINK_EVENT, ({ payload }) => {
    for (const l of linksOf(payload)) void handleLink(l, d);
  });
  invoke('plugin:deep-link|get_current').then(
    (links) => {
      for (const l of linksOf(links)) void handleLink(l, d);
    },
    () => undefined, // browser mode has no start links
  );
  return off;
}
