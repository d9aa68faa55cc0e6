import { useEffect, useRef, useState } from 'react';

import { HINT_DEBOUNCE_MS, memoryHintFor } from './memoryHint';

export const EDITOR_THEME = 'velmo-light';
export const EDITOR_THEME_DARK = 'velmo-dark';
export const CLOSE_EDITOR_LABEL = 'Close editor';
export const LOADING_TEXT = 'Loading editor…';
export const DEFAULT_PATH = 'welcome.md';
export const DEFAULT_CONTENT = `# Welcome to Velmo Agent

This pane is a full code editor. Open a file from the workspace, or jot down notes here:
Markdown, code and plain text all work, with syntax colours for most languages.

- The hint under the editor tells you when the word at the cursor has come up in your memory.
`;
export const EDITOR_FONT = "ui-monospace, 'JetBrains Mono', 'SF Mono', Consolas, monospace";

export const THEME_DATA = {
  base: 'vs' as const,
  inherit: true,
  rules: [
    { token: 'comment', foreground: '8b93a0' },
    { token: 'keyword', foreground: '8b3e0a', fontStyle: 'bold' },
    { token: 'string', foreground: '0f6e3a' },
    { token: 'number', foreground: '0a4c98' },
  ],
  colors: {
    'editor.background': '#ffffff',
    'editor.foreground': '#111418',
    'editor.lineHighlightBackground': '#f5f6f7',
    'editorLineNumber.foreground': '#c8ccd2',
    'editorLineNumber.activeForeground': '#5b6270',
    'editor.selectionBackground': '#dbe7fb',
    'editor.inactiveSelectionBackground': '#eef2f7',
    'editorIndentGuide.background': '#eef0f2',
    'editorIndentGuide.activeBackground': '#d8dce2',
    'editorCursor.foreground': '#1a1d22',
  },
};

export const THEME_DATA_DARK = {
  base: 'vs-dark' as const,
  inherit: true,
  rules: [
    { token: 'comment', foreground: '9d9daf' },
    { token: 'keyword', foreground: 'f0a868', fontStyle: 'bold' },
    { token: 'string', foreground: '7fd3a0' },
    { token: 'number', foreground: '8fb8ff' },
  ],
  colors: {
    'editor.background': '#1b1b24',
    'editor.foreground': '#ececf3',
    'editor.lineHighlightBackground': '#23232e',
    'editorLineNumber.foreground': '#6c6c80',
    'editorLineNumber.activeForeground': '#bcbccb',
    'editor.selectionBackground': '#3a3a66',
    'editor.inactiveSelectionBackground': '#2c2c44',
    'editorIndentGuide.background': '#2a2a36',
    'editorIndentGuide.activeBackground': '#444456',
    'editorCursor.foreground': '#ececf3',
  },
};

// The editor follows the page's colours: the user's choice on the root (data-theme) wins, else
// the system appearance.
export function editorThemeFor(choice: string | undefined, systemDark: boolean): string {
  if (choice === 'dark') return EDITOR_THEME_DARK;
  if (choice === 'light') return EDITOR_THEME;
  return systemDark ? EDITOR_THEME_DARK : EDITOR_THEME;
}

const DARK_QUERY = '(prefers-color-scheme: dark)';
function currentEditorTheme(): string {
  const dark = typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
  return editorThemeFor(document.documentElement.dataset.theme, dark);
}

// Calls `apply` whenever the page's colours may have changed: the root's data-theme or the system
// appearance. Answers the function that stops watching.
function watchTheme(apply: () => void): () => void {
  const observer = new MutationObserver(apply);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  const mq = typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
  mq?.addEventListener?.('change', apply);
  return () => {
    observer.disconnect();
    mq?.removeEventListener?.('change', apply);
  };
}

export function langIcon(lang: string): string {
  if (['typescript', 'javascript', 'tsx', 'jsx'].includes(lang)) return '𝕥𝕤';
  return ({ python: '🐍', rust: '🦀', markdown: '📝', json: '{}' } as Record<string, string>)[lang] ?? '📄';
}

export function EditorPane({
  initialPath = DEFAULT_PATH,
  initialContent = DEFAULT_CONTENT,
  initialLang = 'markdown',
  onClose,
}: {
  initialPath?: string;
  initialContent?: string;
  initialLang?: string;
  onClose?: () => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const [path] = useState(initialPath);
  const [loading, setLoading] = useState(true);
  const [hint, setHint] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    let editor: { dispose(): void } | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let unwatch: () => void = () => {};
    setLoading(true);
    import('./monacoSetup').then(({ monaco }) => {
      if (!alive || !host.current) return;
      monaco.editor.defineTheme(EDITOR_THEME, THEME_DATA);
      monaco.editor.defineTheme(EDITOR_THEME_DARK, THEME_DATA_DARK);
      const ed = monaco.editor.create(host.current, {
        value: initialContent,
        language: initialLang,
        theme: currentEditorTheme(),
        automaticLayout: true,
        fontSize: 13,
        fontFamily: EDITOR_FONT,
        minimap: { enabled: false },
        scrollBeyondLastLine: false,
        renderLineHighlight: 'line',
        padding: { top: 14, bottom: 14 },
        wordWrap: 'on',
        lineNumbers: 'on',
        glyphMargin: false,
        folding: true,
        scrollbar: { verticalScrollbarSize: 8, horizontalScrollbarSize: 8 },
      });
      editor = ed;
      unwatch = watchTheme(() => monaco.editor.setTheme(currentEditorTheme()));
      setLoading(false);
      ed.onDidChangeCursorPosition(() => {
        clearTimeout(timer);
        timer = setTimeout(() => {
          const model = ed.getModel();
          const pos = ed.getPosition();
          const word = model && pos ? model.getWordAtPosition(pos)?.word : undefined;
          memoryHintFor(word).then((h) => alive && setHint(h));
        }, HINT_DEBOUNCE_MS);
      });
    });
    return () => {
      alive = false;
      clearTimeout(timer);
      unwatch();
      editor?.dispose();
    };
  }, [initialContent, initialLang]);

  return (
    <div style={{ display: 'flex', flexDirection: 'column', height: '100%', background: 'var(--velmo-bg-card)' }} data-testid="editor-pane">
      <div className="vx-row" style={{ padding: '6px 10px', borderBottom: '1px solid var(--velmo-border)' }}>
        <span className="vx-badge">
          {langIcon(initialLang)} {path}
        </span>
        <span className="vx-grow" />
        {onClose && (
          <button type="button" className="vx-btn" aria-label={CLOSE_EDITOR_LABEL} title={CLOSE_EDITOR_LABEL} onClick={onClose}>✕</button>
        )}
      </div>
      <div style={{ position: 'relative', flex: '1 1 auto', minHeight: 200 }}>
        {loading && <div className="vx-dim" style={{ padding: 14 }}>{LOADING_TEXT}</div>}
        <div ref={host} data-testid="editor-host" style={{ position: 'absolute', inset: 0 }} />
      </div>
      {hint && <div className="vx-dim" style={{ padding: '6px 10px' }}>🧠 {hint}</div>}
    </div>
  );
}

export default EditorPane;
