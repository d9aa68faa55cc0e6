import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type * as SettingsModule from '../../settings';
import type * as WorkspaceScreenModule from './WorkspaceScreen';

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), isNativeShell: vi.fn(() => false) }));
vi.mock('../../bridge', async (original) => ({
  ...(await original<typeof import('../../bridge')>()),
  invoke: bridge.invoke,
  isNativeShell: bridge.isNativeShell,
}));

// jsdom lays nothing out: the lists' rows and boxes get sizes of their own.
const SIZES = ['offsetHeight', 'offsetWidth', 'clientHeight', 'clientWidth'] as const;
const saved = SIZES.map((p) => [p, Object.getOwnPropertyDescriptor(HTMLElement.prototype, p)] as const);
function layOut(): void {
  for (const p of SIZES)
    Object.defineProperty(HTMLElement.prototype, p, {
      configurable: true,
      get(this: HTMLElement) {
        if (p === 'offsetHeight' && this.classList.contains('velmo-vlist-row')) return 34;
        return p.endsWith('Width') ? 800 : 320;
      },
    });
}

// A repository whose only change is one untracked file named after its folder.
const statusOf = (folder: string) => ({
  isRepo: true,
  branch: 'main',
  upstream: null,
  ahead: 0,
  behind: 0,
  staged: [],
  unstaged: [],
  untracked: [{ path: `${folder.slice(1)}-only.txt`, indexStatus: '?', workStatus: '?', linesAdded: 0, linesDeleted: 0 }],
  conflicts: [],
  clean: false,
});

describe('git panel', () => {
  let setSettings: typeof SettingsModule.setSettings;
  let WorkspaceScreen: typeof WorkspaceScreenModule.default;
  // The git_status calls in flight, each answered when the test says so.
  let asked: Array<{ folder: string; answer: () => void }>;
  let inFlight: number;
  let most: number;
  beforeEach(async () => {
    vi.resetModules();
    ({ setSettings } = await import('../../settings'));
    ({ default: WorkspaceScreen } = await import('./WorkspaceScreen'));
    layOut();
    asked = [];
    inFlight = 0;
    most = 0;
    bridge.invoke.mockImplementation(async (cmd: string, args?: { path?: string }) => {
      if (cmd === 'git_status') {
        const folder = args?.path ?? '';
        inFlight++;
        most = Math.max(most, inFlight);
        await new Promise<void>((resolve) => asked.push({ folder, answer: resolve }));
        inFlight--;
        return statusOf(folder);
      }
      if (cmd === 'git_branches') return { current: 'main', local: ['main'], remote: [] };
      if (cmd === 'git_recent_commits') return [];
      if (cmd === 'list_project_files') return [];
      return null;
    });
  });
  afterEach(() => {
    cleanup();
    for (const [p, d] of saved) if (d) Object.defineProperty(HTMLElement.prototype, p, d);
    bridge.invoke.mockReset();
  });

  const answerNext = async () => {
    const next = asked.shift();
    expect(next).toBeDefined();
    await act(async () => next!.answer());
  };

  it('asks git_status once at a time and shows only the answer for the folder it is on', async () => {
    setSettings({ workspaceFolder: '/a' });
    render(<WorkspaceScreen />);
    fireEvent.click(screen.getByRole('tab', { name: 'Source control' }));
    await vi.waitFor(() => expect(asked.map((a) => a.folder)).toEqual(['/a']));

    // Another folder is opened while the first status runs: nothing new is asked meanwhile, and
    // the first folder's answer is not shown for the second.
    act(() => setSettings({ workspaceFolder: '/b' }));
    await answerNext();
    expect(screen.queryByText('a-only.txt')).toBeNull();
    await vi.waitFor(() => expect(asked.map((a) => a.folder)).toEqual(['/b']));
    await answerNext();
    await screen.findByText('b-only.txt');

    // Refreshes asked while one runs become one.
    for (let i = 0; i < 3; i++) fireEvent.click(screen.getByRole('button', { name: 'Refresh git status' }));
    await vi.waitFor(() => expect(asked.length).toBe(1));
    await answerNext();
    await vi.waitFor(() => expect(asked.length).toBe(1));
    await answerNext();
    await new Promise((r) => setTimeout(r, 0));
    expect(asked).toEqual([]);
    expect(most).toBe(1);
  });
});
