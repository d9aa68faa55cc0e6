// Bench-only entry: the screens' virtual list with 10,000 rows shaped like the World screen's
// entities, mounted on a blank page (the real screens ask the back end for a few hundred at most).
import { createRoot } from 'react-dom/client';

import '../src/theme';
import { VirtualList } from '../src/lib/VirtualList';

interface Row {
  id: number;
  name: string;
  kind: string;
  seen: string;
}

export function mount(count: number): void {
  const kinds = ['file', 'app', 'url', 'person', 'project'];
  const rows: Row[] = Array.from({ length: count }, (_, i) => ({
    id: i,
    name: `report-${i}.txt`,
    kind: kinds[i % kinds.length],
    seen: new Date(1_700_000_000_000 + i * 60_000).toLocaleString(),
  }));
  const host = document.createElement('main');
  host.style.cssText = 'padding:16px;font:14px system-ui';
  document.body.replaceChildren(host);
  createRoot(host).render(
    <VirtualList
      label="Entities"
      items={rows}
      maxHeight={600}
      estimate={48}
      keyOf={(r) => r.id}
      render={(r) => (
        <button type="button" className="velmo-entity-btn" aria-label={`${r.name}, ${r.kind}`}>
          <strong>{r.name}</strong> <span className="vx-badge">{r.kind}</span> <span className="vx-dim">last seen {r.seen}</span>
        </button>
      )}
    />,
  );
}
