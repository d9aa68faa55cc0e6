import { useEffect, useRef, useState } from 'react';

import { HINT_DEBOUNCE_MS, memoryHintFor } from './memoryHint';

export const EDITOR_THEME = 'velmo-light';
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
    setLoading(true);
    import('./monacoSetup').then(({ monaco }) => {
      if (!alive || !host.current) return;
      monaco.editor.defineTheme(EDITOR_THEME, THEME_DATA);
      const ed = monaco.editor.create(host.current, {
        value: initialContent,
        language: initialLang,
        theme: EDITOR_THEME,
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
          <button type="button" className="vx-btn" title="Close editor" onClick={onClose}>✕</button>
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
