// The media library: generated images and videos kept on this computer, newest first.
import { useCallback, useEffect, useState } from 'react';

import { bulkRemove, invalidateCache, listAllMedia, removeMedia, type MediaItem } from '../../media/library';
import { pushToast, requestConfirm } from '../../lib/toast';
import { errorText } from '../../lib/errorText';


export const EMPTY_MEDIA = 'No images or videos yet. What the assistant generates is kept here.';

export default function MediaScreen() {
  const [items, setItems] = useState<MediaItem[] | null>(null);
  const [picked, setPicked] = useState<ReadonlySet<string>>(new Set());
  const load = useCallback(async () => {
    invalidateCache();
    try {
      setItems(await listAllMedia());
    } catch (e) {
      setItems([]);
      pushToast(errorText(e), { kind: 'err' });
    }
  }, []);
  useEffect(() => void load(), [load]);

  const remove = async (ids: string[]) => {
    const yes = await requestConfirm({
      title: ids.length === 1 ? 'Delete this item?' : `Delete ${ids.length} items?`,
      body: 'The files are removed from this computer.',
      confirmLabel: 'Delete',
      danger: true,
    });
    if (!yes) return;
    try {
      if (ids.length === 1) await removeMedia(ids[0]);
      else await bulkRemove(ids);
    } catch (e) {
      pushToast(errorText(e), { kind: 'err' });
    }
    setPicked(new Set());
    await load();
  };

  if (items === null) return <p role="status" className="vx-muted">Loading…</p>;
  if (items.length === 0) return <p className="vx-muted">{EMPTY_MEDIA}</p>;
  return (
    <div>
      <div className="vx-row">
        <button type="button" className="vx-btn is-danger" disabled={picked.size === 0} onClick={() => void remove([...picked])}>
          Delete selected ({picked.size})
        </button>
      </div>
      <ul className="velmo-media-grid">
        {items.map((m) => (
          <li key={m.id} className="vx-card">
            {m.kind === 'image' ? (
              <img src={m.local_path || m.remote_url} alt={m.prompt || 'Generated image'} loading="lazy" />
            ) : (
              <video src={m.local_path || m.remote_url} poster={m.poster_url} controls aria-label={m.prompt || 'Generated video'} />
            )}
            <label className="vx-row">
              <input
                type="checkbox"
                checked={picked.has(m.id)}
                onChange={(e) => {
                  const next = new Set(picked);
                  if (e.target.checked) next.add(m.id);
                  else next.delete(m.id);
                  setPicked(next);
                }}
              />
              <span className="vx-grow">{m.prompt || m.id}</span>
            </label>
            <button type="button" className="vx-btn" aria-label={`Delete ${m.prompt || m.id}`} onClick={() => void remove([m.id])}>
              Delete
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
