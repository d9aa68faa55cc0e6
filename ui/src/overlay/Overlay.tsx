import { useEffect, useState, type CSSProperties } from 'react';

import { listen } from '../bridge';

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
const label: CSSProperties = { color: 'var(--orvu-fg-3)', fontSize: 11, letterSpacing: '0.08em', textTransform: 'uppercase' };
const app: CSSProperties = { marginTop: 4, fontSize: 20, fontWeight: 600, color: 'var(--orvu-fg-1)' };
const title: CSSProperties = { marginTop: 2, color: 'var(--orvu-fg-2)', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' };
const dot: CSSProperties = { display: 'inline-block', width: 8, height: 8, marginRight: 8, borderRadius: 4, background: 'var(--orvu-accent)' };

export function Overlay() {
  const [fg, setFg] = useState<ForegroundInfo | null>(null);
  const [shownAt, setShownAt] = useState(0);

  useEffect(() => {
    const offs = [
      listen<ForegroundInfo>('orvu:foreground', ({ payload }) => setFg(payload)),
      listen('orvu:overlay-shown', () => setShownAt(Date.now())),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  return (
    <div style={card} data-shown-at={shownAt || undefined}>
      <div style={label}>
        <span style={dot} />
        Foreground
      </div>
      <div style={app} data-testid="overlay-app">{fg?.app || 'Nothing yet'}</div>
      {fg?.window_title ? <div style={title}>{fg.window_title}</div> : null}
    </div>
  );
}
