// State of the window frame: the current screen, the sidebar and rail, zoom and theme. The layout
// choices persist in local storage ("velmo.ui.*"); the current screen starts at Chat every run.
import { readStorage, storageKey, writeStorage } from '../settings/storage';
import { createStore } from '../lib/createStore';
import { CHAT_SCREEN, findScreen } from './registry';

export type ThemeChoice = 'system' | 'light' | 'dark';
export const THEME_CHOICES: readonly ThemeChoice[] = ['system', 'light', 'dark'];

export const ZOOM_STEPS: readonly number[] = [0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];
export const DEFAULT_ZOOM = 1;

export const FRAME_KEYS = {
  zoom: storageKey('ui', 'zoom'),
  theme: storageKey('ui', 'theme'),
  sidebar: storageKey('ui', 'sidebar'),
  rail: storageKey('ui', 'rail'),
} as const;

export interface FrameState {
  screen: string;
  // Screens visited so far: they stay mounted (hidden) so their state and listeners live on.
  mounted: readonly string[];
  sidebarOpen: boolean;
  railOpen: boolean;
  zoom: number;
  theme: ThemeChoice;
  // The frame's own panels: the find bar and the help / release-notes dialogs.
  panel: FramePanel | null;
  // A settings section to bring into view once Settings shows ("account" for Sign In…).
  settingsFocus: string | null;
  // The memory profile in use, as the back end names it (null: none open).
  memoryProfile: string | null;
  // The text of an issue report the clipboard did not take (shown to copy by hand).
  reportText: string | null;
}

export type FramePanel = 'find' | 'help' | 'release_notes' | 'report';

function readZoom(): number {
  const v = Number(readStorage(FRAME_KEYS.zoom));
  return ZOOM_STEPS.includes(v) ? v : DEFAULT_ZOOM;
}

function readTheme(): ThemeChoice {
  const v = readStorage(FRAME_KEYS.theme);
  return (THEME_CHOICES as readonly string[]).includes(v ?? '') ? (v as ThemeChoice) : 'system';
}

export function initialFrameState(): FrameState {
  return {
    screen: CHAT_SCREEN,
    mounted: [CHAT_SCREEN],
    sidebarOpen: readStorage(FRAME_KEYS.sidebar) !== '0',
    railOpen: readStorage(FRAME_KEYS.rail) !== '0',
    zoom: readZoom(),
    theme: readTheme(),
    panel: null,
    settingsFocus: null,
    memoryProfile: null,
    reportText: null,
  };
}

export const useFrameStore = createStore<FrameState>(() => initialFrameState());

export function showScreen(id: string): boolean {
  if (!findScreen(id)) return false;
  const s = useFrameStore.getState();
  useFrameStore.setState({ screen: id, mounted: s.mounted.includes(id) ? s.mounted : [...s.mounted, id] });
  return true;
}

export function toggleSidebar(): boolean {
  const open = !useFrameStore.getState().sidebarOpen;
  writeStorage(FRAME_KEYS.sidebar, open ? '1' : '0');
  useFrameStore.setState({ sidebarOpen: open });
  return open;
}

export function toggleRail(): boolean {
  const open = !useFrameStore.getState().railOpen;
  writeStorage(FRAME_KEYS.rail, open ? '1' : '0');
  useFrameStore.setState({ railOpen: open });
  return open;
}

function setZoom(z: number): number {
  writeStorage(FRAME_KEYS.zoom, String(z));
  useFrameStore.setState({ zoom: z });
  return z;
}

// One step up or down the zoom ladder; at either end the zoom stays.
export function stepZoom(dir: 1 | -1): number {
  const z = useFrameStore.getState().zoom;
  const i = ZOOM_STEPS.indexOf(z);
  const at = i < 0 ? ZOOM_STEPS.indexOf(DEFAULT_ZOOM) : i;
  const next = ZOOM_STEPS[Math.max(0, Math.min(ZOOM_STEPS.length - 1, at + dir))];
  return setZoom(next);
}

export const resetZoom = (): number => setZoom(DEFAULT_ZOOM);
export const zoomPercent = (z: number): string => `${Math.round(z * 100)}%`;

export function setTheme(theme: ThemeChoice): void {
  writeStorage(FRAME_KEYS.theme, theme);
  useFrameStore.setState({ theme });
}

// Puts the theme and zoom on the root element; "system" leaves the colours to prefers-color-scheme.
export function applyFrameToDocument(s: Pick<FrameState, 'theme' | 'zoom'>, root: HTMLElement = document.documentElement): void {
  if (s.theme === 'system') delete root.dataset.theme;
  else root.dataset.theme = s.theme;
  root.style.setProperty('--velmo-zoom', String(s.zoom));
}

export const openPanel = (panel: FramePanel | null): void => useFrameStore.setState({ panel });

export function showSettings(section: string | null = null): void {
  showScreen('settings');
  useFrameStore.setState({ settingsFocus: section });
}
