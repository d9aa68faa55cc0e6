// The slice of the application shell's store that the Permission Center and Ambient Tasks pages use.
// The two switches only ever show what the back end answers: every change is followed by a re-read.
import { invoke, type InvokeArgs } from '../bridge';
import { createStore } from '../lib/createStore';
import type { AmbientTask } from '../ambient/logic';
import type { ScopeGrant } from './logic';

const call = <T,>(cmd: string, args?: InvokeArgs) => invoke(cmd, args) as Promise<T>;

export interface ShellState {
  scopes: ScopeGrant[];
  killed: boolean;
  perceptionEnabled: boolean;
  ambient: AmbientTask[];
  setKilled(v: boolean): void;
  setPerceptionEnabled(v: boolean): void;
}

export const useShellStore = createStore<ShellState>((set) => ({
  scopes: [],
  killed: false,
  perceptionEnabled: false,
  ambient: [],
  setKilled: (killed) => set({ killed }),
  setPerceptionEnabled: (perceptionEnabled) => set({ perceptionEnabled }),
}));

interface PerceptionState {
  kill_switch?: boolean;
  foreground_enabled?: boolean;
}

// The switches live in memory and read even when the perception store does not open.
export async function readFlags(): Promise<void> {
  const st = await call<PerceptionState>('perception_state');
  const s = useShellStore.getState();
  if (typeof st?.kill_switch === 'boolean') s.setKilled(st.kill_switch);
  if (typeof st?.foreground_enabled === 'boolean') s.setPerceptionEnabled(st.foreground_enabled);
}

export async function refreshPerception(): Promise<void> {
  const [scopes, ambient] = await Promise.all([
    call<ScopeGrant[]>('perception_list_scopes'),
    call<AmbientTask[]>('ambient_list'),
    readFlags(),
  ]);
  useShellStore.setState({ scopes: Array.isArray(scopes) ? scopes : [], ambient: Array.isArray(ambient) ? ambient : [] });
}

// Asks for the change, then shows the state the back end reports whether or not the change took;
// a refused change rejects with the back end's text so the page can show it.
async function changeThenReread(cmd: string, args: InvokeArgs): Promise<void> {
  let failure: unknown = null;
  try {
    await call(cmd, args);
  } catch (e) {
    failure = e;
  }
  try {
    await readFlags();
  } catch (e) {
    failure ??= e;
  }
  if (failure !== null) throw failure;
}

export const setKillSwitch = (killed: boolean) => changeThenReread('orvu_set_killed', { killed });
export const setForegroundPerception = (enabled: boolean) =>
  changeThenReread('perception_set_foreground_enabled', { enabled });
export const grantScope = (grant: ScopeGrant) => call<unknown>('perception_grant_scope', { grant: { ...grant } });
export const revokeScope = (category: string) => call<unknown>('perception_revoke_scope', { category });
export const upsertAmbientTask = (task: AmbientTask) => call<unknown>('ambient_upsert', { task: { ...task } });
export const toggleAmbientTask = (id: string, enabled: boolean) => call<unknown>('ambient_toggle', { id, enabled });
export const deleteAmbientTask = (id: string) => call<unknown>('ambient_delete', { id });

