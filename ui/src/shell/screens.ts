// The screens of the main window, in the order the navigation lists them. Adding a screen is one
// registerScreen line: its module is loaded on first visit.
import { ensureActive } from '../chat/sessions';
import { CHAT_SCREEN, CONSOLE_SCREEN, registerScreen, SETTINGS_SCREEN } from './registry';

// A chat to type into exists once the screen's module is there, so its first draw has the composer
// (the screen would otherwise make one after that draw and draw again).
registerScreen({
  id: CHAT_SCREEN,
  title: 'Chat',
  load: () =>
    import('../chat/ChatScreen').then((m) => {
      ensureActive();
      return m;
    }),
});
registerScreen({ id: 'memory', title: 'Memory', load: () => import('../screens/memory/MemoryScreen') });
registerScreen({ id: 'world', title: 'World', load: () => import('../screens/world/WorldScreen') });
registerScreen({ id: 'autonomy', title: 'Autonomy', load: () => import('../screens/autonomy/AutonomyScreen') });
registerScreen({ id: 'workspace', title: 'Workspace', load: () => import('../screens/workspace/WorkspaceScreen') });
registerScreen({ id: 'machine', title: 'Machine', load: () => import('../screens/machine/MachineScreen') });
registerScreen({ id: 'media', title: 'Media', load: () => import('../screens/media/MediaScreen') });
registerScreen({ id: 'intelligence', title: 'Intelligence', load: () => import('../screens/intelligence/IntelligenceScreen') });
registerScreen({ id: 'plugins', title: 'Plugins', load: () => import('../screens/plugins/PluginsScreen') });
registerScreen({ id: SETTINGS_SCREEN, title: 'Settings', load: () => import('./SettingsScreen') });
registerScreen({ id: CONSOLE_SCREEN, title: 'Developer console', load: () => import('../screens/console/DeveloperConsole') });
