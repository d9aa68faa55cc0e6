// What went wrong with a model request, said in plain words. The model server's or the transport's
// own text stays available as the detail.
import { NOT_CONFIGURED } from '../models/oneshot';

export const NO_MODEL_SET_UP = 'No model is set up yet: choose one in Settings (Model), then ask again.';
export const unreachable = (where: string) => `The model server at ${where} did not answer: nothing is listening there. Start it, or choose another model.`;
export const UNREACHABLE_SOMEWHERE = 'The model server did not answer: nothing is listening at its address. Start it, or choose another model.';
export const NO_SUCH_HOST = "The model server's address could not be found: check the network and the address in Settings.";
export const TIMED_OUT = 'The model server took too long to answer. Try again.';
export const KEY_REFUSED = (status: string) => `The model server refused the key (HTTP ${status}): check the key in Settings.`;
export const BUSY = 'The model server is busy or the key has reached its limit (HTTP 429). Try again in a moment.';
export const SERVER_FAILED = (status: string) => `The model server failed (HTTP ${status}). Try again.`;
export const NO_SUCH_MODEL = 'The model server does not know this model: choose another one in the Model list.';

// The plain text of a model error, or the error itself when it needs no translation.
export function plainError(raw: string): string {
  if (raw === NOT_CONFIGURED) return NO_MODEL_SET_UP;
  const to = /Failed to connect to (\S+) port (\d+)/i.exec(raw);
  if (to) return unreachable(`${to[1]}:${to[2]}`);
  if (/Couldn't connect to server|Connection refused|ECONNREFUSED/i.test(raw)) return UNREACHABLE_SOMEWHERE;
  if (/Could not resolve host|ENOTFOUND|Name or service not known/i.test(raw)) return NO_SUCH_HOST;
  if (/timed out|timeout/i.test(raw)) return TIMED_OUT;
  const http = /^HTTP (\d{3})\b/.exec(raw);
  if (http) {
    const status = http[1];
    if (status === '401' || status === '403') return KEY_REFUSED(status);
    if (status === '429') return BUSY;
    if (status === '404' && /model/i.test(raw)) return NO_SUCH_MODEL;
    if (status.startsWith('5')) return SERVER_FAILED(status);
  }
  return raw;
}

// Whether asking again may help: a server that was down, busy or slow may answer now; a refused
// key or an unknown model will not change by itself.
export function retryHelps(raw: string): boolean {
  const plain = plainError(raw);
  return plain !== NO_MODEL_SET_UP && plain !== NO_SUCH_MODEL && !/refused the key/.test(plain);
}
