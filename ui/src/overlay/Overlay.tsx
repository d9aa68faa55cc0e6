import { useEffect, useRef, useState, type CSSProperties, type FormEvent } from 'react';

import { emit, invoke, listen } from '../bridge';

// The page event the Chat screen listens for: {text} is asked as the user's next message.
export const CHAT_ASK_EVENT = 'chat:ask';
export const ASK_LABEL = 'Ask Velmo';
export const SENT_TEXT = 'Sent to the chat.';

// What the foreground probe reports (payload of "orvu:foreground").
export interface ForegroundInfo {
  app: string;
  app_path?: string | null;
  window_title: string;
  pid?: number | null;
  ts_ms: number;
}

// Styles go through the DOM's style objects: the page's policy admits only its nonced <style>.
const card: CSSProperties = {
  position: 'absolute',
  left: '50%',
  top: '18%',
  transform: 'translateX(-50%)',
  minWidth: 360,
  maxWidth: '80vw',
  padding: '18px 22px',
  borderRadius: 18,
  background: 'rgba(20, 22, 30, 0.78)',
  boxShadow: '0 18px 48px rgba(0, 0, 0, 0.35)',
  backdropFilter: 'blur(18px)',
  color: 'var(--orvu-fg-1)',
  font: '14px/1.4 system-ui, sans-serif',
};
const label: CSSProperties = { color: 'var(--orvu-fg-2)', fontSize: 11, letterSpacing: '0.08em', textTransform: 'uppercase' };
const app: CSSProperties = { marginTop: 4, fontSize: 20, fontWeight: 600, color: 'var(--orvu-fg-1)' };
const title: CSSProperties = { marginTop: 2, color: 'var(--orvu-fg-2)', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' };
const form: CSSProperties = { display: 'flex', gap: 8, marginTop: 14 };
const input: CSSProperties = {
  flex: 1,
  minWidth: 0,
  padding: '8px 10px',
  borderRadius: 10,
  border: '1px solid rgba(255, 255, 255, 0.18)',
  background: 'rgba(255, 255, 255, 0.08)',
  color: 'var(--orvu-fg-1)',
  fontSize: 14,
};
const button: CSSProperties = {
  padding: '8px 14px',
  borderRadius: 10,
  border: 0,
  background: 'var(--orvu-accent)',
  color: '#0d0f18',
  fontWeight: 600,
  cursor: 'pointer',
};
const note: CSSProperties = { marginTop: 8, fontSize: 12, color: 'var(--orvu-fg-2)' };
const dot: CSSProperties = { display: 'inline-block', width: 8, height: 8, marginRight: 8, borderRadius: 4, background: 'var(--orvu-accent)' };

export function Overlay() {
  const [fg, setFg] = useState<ForegroundInfo | null>(null);
  const [shownAt, setShownAt] = useState(0);
  const [text, setText] = useState('');
  const [status, setStatus] = useState('');
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const offs = [
      listen<ForegroundInfo>('orvu:foreground', ({ payload }) => setFg(payload)),
      listen('orvu:overlay-shown', () => {
        setShownAt(Date.now());
        setStatus('');
        field.current?.focus();
      }),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  const ask = async (e: FormEvent) => {
    e.preventDefault();
    const q = text.trim();
    if (!q) return;
    try {
      await emit(CHAT_ASK_EVENT, { text: q });
      setText('');
      setStatus(SENT_TEXT);
      await invoke('orvu_hide_overlay').catch(() => undefined);
    } catch (err) {
      setStatus(typeof err === 'string' ? err : String(err));
    }
  };

  return (
    <div
      style={card}
      data-shown-at={shownAt || undefined}
      onKeyDown={(e) => {
        if (e.key === 'Escape') void invoke('orvu_hide_overlay').catch(() => undefined);
      }}
    >
      <div style={label}>
        <span style={dot} />
        Frontmost application
      </div>
      <div style={app} data-testid="overlay-app">{fg?.app || 'Not known yet'}</div>
      {fg?.window_title ? <div style={title}>{fg.window_title}</div> : null}
      <form style={form} onSubmit={(e) => void ask(e)}>
        <input
          ref={field}
          style={input}
          aria-label={ASK_LABEL}
          placeholder={fg?.app ? `Ask about ${fg.app}…` : 'Ask Velmo…'}
          value={text}
          onChange={(e) => setText(e.target.value)}
          autoFocus
        />
        <button type="submit" style={button} disabled={!text.trim()}>
          Ask
        </button>
      </form>
      <div style={note} role="status">
        {status}
      </div>
    </div>
  );
}
