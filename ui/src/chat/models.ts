// The models the chat can switch between: those of the model servers found on this machine (and
// the custom address set up), and the usual model of each provider with a key. A switch is a
// settings change, so it applies from the next turn on.
import { CUSTOM_PROVIDER, KEY_PROVIDERS, LOCAL_SERVERS, OLLAMA_PROVIDER, localChoice, probeModels } from '../models/setup';
import { normaliseBaseUrl, setSettings, type Settings } from '../settings';

export interface ModelOption {
  // The option's value: provider, base address and model.
  value: string;
  label: string;
  provider: string;
  base: string;
  model: string;
  // The model chosen, which its server no longer lists: shown, but not offered.
  gone?: boolean;
}

export const goneLabel = (label: string) => `${label} (no longer on the server)`;

export const optionValue = (provider: string, base: string, model: string) => `${provider}\n${base}\n${model}`;

function option(provider: string, base: string, model: string, where: string): ModelOption {
  return { value: optionValue(provider, base, model), label: `${model} · ${where}`, provider, base, model };
}

// The choice in the settings now, as an option.
export function currentOption(s: Settings): ModelOption | null {
  if (!s.model) return null;
  const provider = s.provider || CUSTOM_PROVIDER;
  const base = provider === CUSTOM_PROVIDER ? normaliseBaseUrl(s.customBaseUrl) : '';
  return option(provider, base, s.model, whereOf(provider, base));
}

function whereOf(provider: string, base: string): string {
  if (provider === OLLAMA_PROVIDER) return 'Ollama';
  if (provider === CUSTOM_PROVIDER) return LOCAL_SERVERS.find((l) => l.base === base)?.name ?? hostOf(base);
  return KEY_PROVIDERS.find((p) => p.id === provider)?.name ?? provider;
}

function hostOf(base: string): string {
  try {
    return new URL(base).host;
  } catch {
    return base;
  }
}

// Asks every model server set up for its models; providers with a key offer their usual model.
export async function listModels(s: Settings, probe = probeModels): Promise<ModelOption[]> {
  const bases = new Map<string, string>(LOCAL_SERVERS.map((l) => [l.base, l.name]));
  const custom = normaliseBaseUrl(s.customBaseUrl);
  if (custom && !bases.has(custom)) bases.set(custom, hostOf(custom));
  const answered = new Set<string>();
  const found = await Promise.all(
    [...bases].map(async ([base, name]) => {
      const r = await probe(base);
      if (r.ok) answered.add(base);
      return r.ok ? r.models.map((m) => {
        const c = localChoice(base, m, base === custom && s.provider === CUSTOM_PROVIDER ? s.apiKey : '');
        return option(c.provider, c.base, m, name);
      }) : [];
    }),
  );
  const out: ModelOption[] = found.flat();
  for (const p of KEY_PROVIDERS) {
    const key = s.providerKeys[p.id] || (s.provider === p.id ? s.apiKey : '');
    if (!key) continue;
    out.push(option(p.id, '', s.provider === p.id && s.model ? s.model : p.model, p.name));
  }
  const now = currentOption(s);
  if (now && !out.some((o) => o.value === now.value)) {
    // A server that answered without the model chosen has let it go; one that did not answer may
    // still have it.
    const server = now.provider === OLLAMA_PROVIDER ? LOCAL_SERVERS[0].base : now.provider === CUSTOM_PROVIDER ? now.base : null;
    out.unshift(server !== null && answered.has(server) ? { ...now, gone: true, label: goneLabel(now.label) } : now);
  }
  const seen = new Set<string>();
  return out.filter((o) => !seen.has(o.value) && !!seen.add(o.value));
}

// Makes an option the model of the next turns.
export function chooseModel(o: ModelOption): void {
  // The custom address stays set up while another provider is in use.
  setSettings({ provider: o.provider, model: o.model, ...(o.provider === CUSTOM_PROVIDER ? { customBaseUrl: o.base } : {}) });
}
