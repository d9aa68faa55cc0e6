import { useSyncExternalStore } from 'react';

// A small hook-based state container: the initialiser receives a setter that merges a partial state.
export type SetState<S> = (partial: Partial<S>) => void;

export interface StoreHook<S> {
  <T>(selector: (s: S) => T): T;
  getState(): S;
  setState: SetState<S>;
  subscribe(fn: () => void): () => void;
}

export function createStore<S>(init: (set: SetState<S>, get: () => S) => S): StoreHook<S> {
  const subs = new Set<() => void>();
  let state: S;
  const get = () => state;
  const set: SetState<S> = (partial) => {
    state = { ...state, ...partial };
    for (const fn of [...subs]) {
      try {
        fn();
      } catch {
        // one broken subscriber must not stop the others
      }
    }
  };
  state = init(set, get);
  const subscribe = (fn: () => void) => {
    subs.add(fn);
    return () => void subs.delete(fn);
  };
  const hook = (<T,>(selector: (s: S) => T): T =>
    useSyncExternalStore(subscribe, () => selector(state), () => selector(state))) as StoreHook<S>;
  hook.getState = get;
  hook.setState = set;
  hook.subscribe = subscribe;
  return hook;
}
