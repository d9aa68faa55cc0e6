// A tab strip over panels, the one every screen with views uses: one tab stop; arrows, Home and End
// move between tabs (and select them).
import { useRef, type KeyboardEvent, type ReactNode } from 'react';

import './lib.css';

// Element ids of a tab and its panel (a tab's id may hold spaces; an id may not).
const tabId = (idPrefix: string, id: string) => `${idPrefix}-tab-${id}`.replace(/\W+/g, '-');
const panelId = (idPrefix: string, id: string) => `${idPrefix}-panel-${id}`.replace(/\W+/g, '-');

// The tabs of a list of names, each named as it reads.
export const namedTabs = (names: readonly string[]): TabDef[] => names.map((n) => ({ id: n, label: n }));

export interface TabDef {
  id: string;
  label: string;
}

export function Tabs({ label, tabs, current, onChange, idPrefix }: {
  label: string;
  tabs: readonly TabDef[];
  current: string;
  onChange: (id: string) => void;
  idPrefix: string;
}) {
  const refs = useRef(new Map<string, HTMLButtonElement>());
  const onKey = (e: KeyboardEvent) => {
    const at = tabs.findIndex((t) => t.id === current);
    let next = -1;
    if (e.key === 'ArrowRight') next = (at + 1) % tabs.length;
    else if (e.key === 'ArrowLeft') next = (at - 1 + tabs.length) % tabs.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = tabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    onChange(tabs[next].id);
    refs.current.get(tabs[next].id)?.focus();
  };
  return (
    <div role="tablist" aria-label={label} className="velmo-screen-tabs" onKeyDown={onKey}>
      {tabs.map((t) => (
        <button
          key={t.id}
          ref={(el) => {
            if (el) refs.current.set(t.id, el);
            else refs.current.delete(t.id);
          }}
          type="button"
          role="tab"
          id={tabId(idPrefix, t.id)}
          aria-controls={panelId(idPrefix, t.id)}
          aria-selected={t.id === current}
          tabIndex={t.id === current ? 0 : -1}
          className="velmo-screen-tab"
          onClick={() => onChange(t.id)}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}

export function TabPanel({ idPrefix, id, children }: { idPrefix: string; id: string; children: ReactNode }) {
  return (
    <div role="tabpanel" id={panelId(idPrefix, id)} aria-labelledby={tabId(idPrefix, id)} className="velmo-screen-panel">
      {children}
    </div>
  );
}

