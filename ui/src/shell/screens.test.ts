import { beforeEach, expect, it, vi } from 'vitest';

import type * as ScreensModule from './registry';
import type * as SessionsModule from '../chat/sessions';

let screens: typeof ScreensModule;
let sessions: typeof SessionsModule;

beforeEach(async () => {
  localStorage.clear();
  vi.resetModules();
  await import('./screens');
  screens = await import('./registry');
  sessions = await import('../chat/sessions');
});

it('a chat screen loaded before the first draw is drawn at once, with a chat to type into', async () => {
  expect(screens.loadedScreen(screens.CHAT_SCREEN)).toBeUndefined();
  expect(sessions.useSessions.getState().activeId).toBeNull();
  await screens.preloadScreen(screens.CHAT_SCREEN);
  const chat = await import('../chat/ChatScreen');
  expect(screens.loadedScreen(screens.CHAT_SCREEN)).toBe(chat.default);
  const active = sessions.useSessions.getState().activeId;
  expect(active).not.toBeNull();
  // A second load keeps the chat that is there.
  await screens.preloadScreen(screens.CHAT_SCREEN);
  expect(sessions.useSessions.getState().activeId).toBe(active);
  expect(sessions.useSessions.getState().sessions).toHaveLength(1);
});

it('an unknown screen loads nothing', async () => {
  await screens.preloadScreen('nowhere');
  expect(screens.loadedScreen('nowhere')).toBeUndefined();
});
