// Export and import files: the window shell's file dialogs and file commands inside the desktop
// window, the browser's download and file picker in browser mode.
import { invoke, isNativeShell } from '../../bridge';
import { inHome } from '../../bridge/home';

const JSON_FILTERS = [{ name: 'JSON', extensions: ['json'] }];

// Saves the text; answers where it went, or null when the person closed the dialog.
export async function saveTextFile(fileName: string, text: string, title: string): Promise<string | null> {
  if (isNativeShell()) {
    const path = await invoke('plugin:dialog|save', { options: { title, defaultPath: await inHome(fileName), filters: JSON_FILTERS } });
    if (typeof path !== 'string' || !path) return null;
    await invoke('plugin:fs|write_text_file', { path, data: text });
    return path;
  }
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  try {
    const a = document.createElement('a');
    a.href = url;
    a.download = fileName;
    document.body.appendChild(a);
    a.click();
    a.remove();
  } finally {
    setTimeout(() => URL.revokeObjectURL(url), 10_000);
  }
  return fileName;
}

// Lets the person pick a file and answers its name and text, or null when nothing was picked.
export async function openTextFile(title: string): Promise<{ name: string; text: string } | null> {
  if (isNativeShell()) {
    const picked = await invoke('plugin:dialog|open', { options: { title, multiple: false, directory: false, defaultPath: await inHome(), filters: JSON_FILTERS } });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path !== 'string' || !path) return null;
    const text = await invoke('plugin:fs|read_text_file', { path });
    return { name: path, text: String(text) };
  }
  return new Promise((resolve, reject) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = '.json,application/json';
    input.setAttribute('aria-label', title);
    input.style.display = 'none';
    const done = () => input.remove();
    input.addEventListener('cancel', () => {
      done();
      resolve(null);
    });
    input.addEventListener('change', () => {
      const f = input.files?.[0];
      done();
      if (!f) return resolve(null);
      f.text().then((text) => resolve({ name: f.name, text }), reject);
    });
    document.body.appendChild(input);
    input.click();
  });
}
