import { useRef, useState } from 'react';

import { useDialogFocus } from '../lib/useDialogFocus';

import { refreshPerception, upsertAmbientTask } from '../permissions/shellStore';
import { buildNewTask, DEFAULT_PROMPT, DIALOG_TITLE, NAME_PLACEHOLDER, TRIGGER_INFO, TRIGGER_KINDS, type TriggerKind } from './logic';

export function NewAmbientTaskDialog({ onClose }: { onClose: () => void }) {
  const [name, setName] = useState('');
  const [kind, setKind] = useState<TriggerKind>('cron');
  const [spec, setSpec] = useState(TRIGGER_INFO.cron.spec);
  const [prompt, setPrompt] = useState(DEFAULT_PROMPT);

  const close = () => {
    onClose();
    refreshPerception().catch(() => undefined);
  };
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, close);
  const create = async () => {
    const task = buildNewTask({ name, kind, spec, prompt }, Date.now());
    if (!task) return;
    try {
      await upsertAmbientTask(task);
    } catch {
      return; // the dialog stays open
    }
    close();
  };

  return (
    <div className="vx-modal-backdrop" onClick={(e) => e.target === e.currentTarget && close()}>
      <div ref={box} className="vx-modal" role="dialog" aria-modal="true" aria-label={DIALOG_TITLE}>
        <h2 style={{ marginTop: 0 }}>{DIALOG_TITLE}</h2>
        <label htmlFor="amb-name">Name</label>
        <input id="amb-name" className="vx-input" data-testid="task-name" placeholder={NAME_PLACEHOLDER} value={name} onChange={(e) => setName(e.target.value)} />
        <label>Trigger</label>
        <div className="vx-row vx-seg">
          {TRIGGER_KINDS.map((k) => (
            <button
              key={k}
              type="button"
              className={`vx-btn${k === kind ? ' is-on' : ''}`}
              aria-pressed={k === kind}
              onClick={() => {
                setKind(k);
                setSpec(TRIGGER_INFO[k].spec);
              }}
            >
              {k}
            </button>
          ))}
        </div>
        <input className="vx-input" style={{ marginTop: 8 }} data-testid="task-spec" placeholder={TRIGGER_INFO[kind].placeholder} value={spec} onChange={(e) => setSpec(e.target.value)} />
        <div className="vx-dim" style={{ fontSize: 12, marginTop: 4 }}>{TRIGGER_INFO[kind].hint}</div>
        <label htmlFor="amb-prompt">Action (chat prompt for now)</label>
        <textarea id="amb-prompt" className="vx-input" rows={3} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
        <div className="vx-row" style={{ justifyContent: 'flex-end', marginTop: 14 }}>
          <button type="button" className="vx-btn" onClick={close}>Cancel</button>
          <button type="button" className="vx-btn is-primary" data-testid="task-create" onClick={create}>Create task</button>
        </div>
      </div>
    </div>
  );
}
