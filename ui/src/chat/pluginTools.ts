// Plugin tools: a tool an enabled plugin offers, carried out as its runtime says.
import { hasCapability } from '../plugins';
import { KILL_SWITCH_ON, STOPPED_BY_CANCEL } from './approvals';
import { PLUGIN_HTTP_RUNTIME } from './tools';
import { clip, deps, isKilled, type RunningTurn } from './turnContext';

export const pluginToolGone = (tool: string) => `no enabled plugin offers the tool "${tool}" any more`;
export const pluginRuntimeMissing = (plugin: string, runtime: string) => `plugin "${plugin}" needs the runtime "${runtime}", which this version of Velmo Agent does not have`;
export const pluginNoEndpoint = (plugin: string, tool: string) => `plugin "${plugin}" names no http or https address for its tool "${tool}" under endpoints`;
export const pluginNoNetwork = (plugin: string, host: string) => `plugin "${plugin}" has not been granted network access to ${host} (Plugins screen)`;
export const pluginHttpFailed = (plugin: string, status: number, body: string) =>
  `plugin "${plugin}" answered HTTP ${status || 'without a status'}${body.trim() ? `: ${body.trim().slice(0, 500)}` : ''}`;

// A plugin tool of the "http" runtime is a POST of its arguments, as JSON, to the address its
// manifest names for it under `endpoints`; the answer's text goes back to the model. The request
// goes through the back end's relay like a model request (plain http to loopback only, refused
// while the kill switch is on), and only to a host the user granted the plugin network access to.
export async function runPluginTool(turn: RunningTurn, name: string, args: Record<string, unknown>): Promise<string> {
  const rec = deps.pluginOf(name);
  const tool = rec?.manifest.tools.find((t) => t.function?.name === name);
  if (!rec || !tool) throw pluginToolGone(name);
  const plugin = rec.manifest.id;
  if (tool.runtime !== PLUGIN_HTTP_RUNTIME) throw pluginRuntimeMissing(plugin, tool.runtime);
  const endpoints = rec.manifest.endpoints as Record<string, unknown> | undefined;
  const address = endpoints && typeof endpoints === 'object' ? endpoints[name] : undefined;
  let url: URL;
  try {
    if (typeof address !== 'string') throw new Error();
    url = new URL(address);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error();
  } catch {
    throw pluginNoEndpoint(plugin, name);
  }
  if (!hasCapability(rec, `network:${url.hostname}`)) throw pluginNoNetwork(plugin, url.hostname);
  if (isKilled()) throw KILL_SWITCH_ON;
  let status = 0;
  let text = '';
  const handle = deps.openStream(
    { url: url.href, headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/plain' }, body: JSON.stringify(args) },
    { status: (c) => void (status = c), chunk: (piece) => void (text += piece), complete: () => false },
  );
  turn.stream = handle;
  if (turn.cancelled) void handle.cancel().catch(() => {});
  try {
    const end = await handle.done;
    if (end.cancelled || turn.cancelled) throw turn.why ?? STOPPED_BY_CANCEL;
    status = status || end.status;
  } finally {
    turn.stream = null;
  }
  if (status < 200 || status >= 300) throw pluginHttpFailed(plugin, status, text);
  return clip(text);
}
