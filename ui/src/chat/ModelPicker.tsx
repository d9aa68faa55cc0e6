// The Model list of the chat: the models of the servers and keys set up. Choosing one applies to
// the next turn; the list is asked for again each time it takes the focus.
import { useCallback, useEffect, useRef, useState } from 'react';

import { useSettings } from '../settings';
import { chooseModel, currentOption, listModels, type ModelOption } from './models';

export const MODEL_LABEL = 'Model';

export function ModelPicker() {
  const settings = useSettings((s) => s);
  const now = currentOption(settings);
  const [options, setOptions] = useState<ModelOption[]>(() => (now ? [now] : []));
  // Only the newest answer counts: an older one arriving late would bring back models since gone.
  const asked = useRef(0);
  const refresh = useCallback(() => {
    const n = ++asked.current;
    void listModels(settings).then((o) => {
      if (n === asked.current) setOptions(o);
    }, () => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [settings.provider, settings.model, settings.customBaseUrl, settings.apiKey, settings.providerKeys]);
  useEffect(refresh, [refresh]);
  const shown = now && !options.some((o) => o.value === now.value) ? [now, ...options] : options;
  return (
    <label className="velmo-chat-model">
      <span>{MODEL_LABEL}</span>
      <select
        className="vx-input"
        aria-label={MODEL_LABEL}
        value={now?.value ?? ''}
        onFocus={refresh}
        onChange={(e) => {
          const o = shown.find((x) => x.value === e.target.value);
          if (o) chooseModel(o);
        }}
      >
        {!now && <option value="">No model chosen</option>}
        {shown.map((o) => (
          <option key={o.value} value={o.value} disabled={o.gone}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}
