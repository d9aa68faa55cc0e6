// The Intelligence screen: a situation loaded from a file or pasted as JSON, shown as the guided
// briefing, the world map and the situation room. The intelligence center runs on the account
// service, so in Local Mode the screen shows the cloud gate's refusal instead.
import { useId, useRef, useState } from 'react';

import { setIntelClient } from '../../intel/client';
import { GlobalRoom } from '../../intel/GlobalRoom';
import { StoryMode } from '../../intel/StoryMode';
import { SvgWorldMap } from '../../intel/SvgWorldMap';
import { requireCloudMode } from '../../models/cloud';
import { useSettings } from '../../settings';
import { pushToast } from '../../lib/toast';
import { TabPanel, Tabs } from '../../lib/Tabs';
import { parseSituation, type LoadedSituation } from './logic';

export const INTEL_FEATURE = 'intel-center';
export const EMPTY_INTEL = 'No situation loaded yet. Choose a situation file or paste its JSON above, then press Load situation.';
export const LOADED = 'Situation loaded.';
export const LOAD_ANOTHER = 'Load another situation';
export const unreadableFile = (name: string, detail: string) => `The file ${name} could not be read: ${detail}`;
export const TABS = [
  { id: 'story', label: 'Guided briefing' },
  { id: 'map', label: 'World map' },
  { id: 'room', label: 'Situation room' },
] as const;

function SituationLoader({ onLoad, nested = false }: { onLoad: (s: LoadedSituation) => void; nested?: boolean }) {
  const [text, setText] = useState('');
  const fileRef = useRef<HTMLInputElement>(null);
  const areaId = useId();
  const fileId = useId();

  const load = (input: string) => {
    const r = parseSituation(input);
    if (!r.ok) {
      pushToast(r.error, { kind: 'err', ttlMs: 8000 });
      return;
    }
    onLoad(r.value);
    pushToast(LOADED, { kind: 'ok' });
  };
  const pick = async (file: File | undefined) => {
    if (!file) return;
    let body: string;
    try {
      body = await file.text();
    } catch (e) {
      pushToast(unreadableFile(file.name, e instanceof Error ? e.message : String(e)), { kind: 'err' });
      return;
    }
    setText(body);
    load(body);
    if (fileRef.current) fileRef.current.value = '';
  };

  return (
    <section className={nested ? undefined : 'vx-card'} style={nested ? { marginTop: 8 } : undefined} aria-label="Situation source">
      <div className="vx-row">
        <label htmlFor={fileId}>Situation file</label>
        <input id={fileId} ref={fileRef} type="file" accept=".json,application/json" className="vx-input" onChange={(e) => void pick(e.target.files?.[0])} />
      </div>
      <label htmlFor={areaId} style={{ display: 'block', marginTop: 8 }}>Situation JSON</label>
      <textarea
        id={areaId}
        className="vx-input"
        rows={3}
        spellCheck={false}
        style={{ width: '100%', boxSizing: 'border-box', fontFamily: 'monospace' }}
        placeholder='{"headline": "…", "story": {"points": […]}, "geo": {"points": […]}, "room": {…}}'
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      <div className="vx-row" style={{ marginTop: 8 }}>
        <button type="button" className="vx-btn is-primary" onClick={() => load(text)}>Load situation</button>
      </div>
    </section>
  );
}

export default function IntelligenceScreen() {
  const localMode = useSettings((s) => s.localMode);
  const [loaded, setLoaded] = useState<LoadedSituation | null>(null);
  const [generation, setGeneration] = useState(0);
  const [tab, setTab] = useState<string>('story');

  const gate = requireCloudMode(INTEL_FEATURE, localMode);
  if (!gate.allowed)
    return (
      <p role="status" className="vx-card">{gate.message}</p>
    );

  const onLoad = (s: LoadedSituation) => {
    // The situation room asks the intelligence client for its digest; here that is the loaded one.
    setIntelClient({ globalRoom: async () => s.digest });
    setLoaded(s);
    setGeneration((g) => g + 1);
  };

  return (
    <div>
      {loaded === null ? (
        <SituationLoader onLoad={onLoad} />
      ) : (
        // Folded once a situation shows, so the views get the room of small windows.
        <details className="vx-card">
          <summary>{LOAD_ANOTHER}</summary>
          <SituationLoader onLoad={onLoad} nested />
        </details>
      )}
      {loaded === null ? (
        <p className="vx-muted">{EMPTY_INTEL}</p>
      ) : (
        <div style={{ marginTop: 12 }}>
          <Tabs label="Intelligence views" tabs={TABS} current={tab} onChange={setTab} idPrefix="intel" />
          {tab === 'story' && (
            <TabPanel idPrefix="intel" id="story">
              <StoryMode key={generation} situation={loaded.situation} />
            </TabPanel>
          )}
          {tab === 'map' && (
            <TabPanel idPrefix="intel" id="map">
              <div style={{ height: 340, minWidth: 0 }}>
                <SvgWorldMap key={generation} situation={loaded.situation} />
              </div>
            </TabPanel>
          )}
          {tab === 'room' && (
            <TabPanel idPrefix="intel" id="room">
              <GlobalRoom key={generation} onOpen={() => setTab('story')} />
            </TabPanel>
          )}
        </div>
      )}
    </div>
  );
}
