// File dialogs open in the home folder: a bare file name would open them in the program's working
// folder, which is nobody's place for their files.
import { invoke } from './index';

// The window shell's number for the home folder among its base folders.
export const HOME_DIRECTORY = 21;

// The home folder, or a file name in it; the name alone when the shell cannot say where home is.
export async function inHome(name = ''): Promise<string> {
  try {
    const p = await invoke<string>('plugin:path|resolve_directory', { directory: HOME_DIRECTORY, ...(name ? { path: name } : {}) });
    return typeof p === 'string' && p ? p : name;
  } catch {
    return name;
  }
}
