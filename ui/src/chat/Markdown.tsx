// Model replies as Markdown: GitHub tables and lists, KaTeX maths, code blocks with a copy button,
// and HTML blocks that can be previewed in a sandboxed frame (scripts run, but without the page's
// origin, so they reach neither the page nor the back end).
import { isValidElement, memo, useEffect, useMemo, useState, useSyncExternalStore, type ReactElement, type ReactNode } from 'react';
import ReactMarkdown, { type Components, type Options } from 'react-markdown';
import remarkGfm from 'remark-gfm';

import { copyText } from '../lib/clipboard';

export const COPY_LABEL = 'Copy';
export const COPIED_LABEL = 'Copied';
export const PREVIEW_LABEL = 'Preview';
export const HIDE_PREVIEW_LABEL = 'Hide preview';
export const PREVIEW_TITLE = 'HTML preview';
// Scripts may run in the preview, but never with the page's origin.
export const PREVIEW_SANDBOX = 'allow-scripts';

function textOf(node: ReactNode): string {
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(textOf).join('');
  if (isValidElement(node)) return textOf((node.props as { children?: ReactNode }).children);
  return '';
}

// A part of the pipeline that loads when a reply first needs it (maths, code highlighting); the
// replies that read it draw again once it is there. A failed load is tried again by the next reply.
function lazyPart<T>(what: string, load: () => Promise<T>) {
  let value: T | null = null;
  let loading: Promise<void> | null = null;
  const subs = new Set<() => void>();
  const start = (): Promise<void> =>
    (loading ??= load().then(
      (v) => {
        value = v;
        for (const fn of [...subs]) fn();
      },
      (e: unknown) => {
        loading = null;
        console.warn(`[chat] ${what} could not be loaded`, e);
      },
    ));
  const subscribe = (fn: () => void) => {
    subs.add(fn);
    return () => void subs.delete(fn);
  };
  const now = () => value;
  // The part once loaded (null before), loading it when `wanted`.
  const use = (wanted: boolean): T | null => {
    const v = useSyncExternalStore(subscribe, now, now);
    useEffect(() => {
      if (wanted && !v) void start();
    }, [wanted, v]);
    return v;
  };
  return { start, use };
}

// Highlighting loads with the first code block that names a language.
const highlighter = lazyPart('code highlighting', () => import('./highlight').then((m) => m.highlight));

function useHighlighted(code: string, lang: string): string | null {
  const h = highlighter.use(!!lang);
  return useMemo(() => (h && lang ? h(code, lang) : null), [h, code, lang]);
}

export function CodeBlock({ code, lang, children }: { code: string; lang: string; children: ReactNode }) {
  const [copied, setCopied] = useState(false);
  // The block's text as the parser gives it, its last line break included.
  const html = useHighlighted(`${code}\n`, lang);
  const [preview, setPreview] = useState(false);
  const isHtml = lang === 'html' || lang === 'htm';
  return (
    <div className="velmo-md-code">
      <div className="velmo-md-code-bar">
        <span className="velmo-md-code-lang">{lang || 'text'}</span>
        {isHtml && (
          <button type="button" className="velmo-md-code-btn" aria-pressed={preview} onClick={() => setPreview((p) => !p)}>
            {preview ? HIDE_PREVIEW_LABEL : PREVIEW_LABEL}
          </button>
        )}
        <button
          type="button"
          className="velmo-md-code-btn"
          aria-label={copied ? COPIED_LABEL : `${COPY_LABEL} code`}
          onClick={() =>
            void copyText(code).then((ok) => {
              if (!ok) return;
              setCopied(true);
              setTimeout(() => setCopied(false), 1500);
            })
          }
        >
          {copied ? COPIED_LABEL : COPY_LABEL}
        </button>
      </div>
      {html !== null ? (
        <pre tabIndex={0}>
          <code className={`hljs language-${lang}`} dangerouslySetInnerHTML={{ __html: html }} />
        </pre>
      ) : (
        <pre tabIndex={0}>{children}</pre>
      )}
      {isHtml && preview && <iframe className="velmo-htmlprev-frame" title={PREVIEW_TITLE} sandbox={PREVIEW_SANDBOX} srcDoc={code} />}
    </div>
  );
}

const components: Components = {
  pre({ children }) {
    const child = Array.isArray(children) ? children[0] : children;
    const el = isValidElement(child) ? (child as ReactElement<{ className?: string; children?: ReactNode }>) : null;
    const lang = /language-([\w+-]+)/.exec(el?.props.className ?? '')?.[1]?.toLowerCase() ?? '';
    const code = textOf(el?.props.children ?? children).replace(/\n$/, '');
    return (
      <CodeBlock code={code} lang={lang}>
        {children}
      </CodeBlock>
    );
  },
  table({ children }) {
    return (
      <div className="velmo-table-wrap" tabIndex={0}>
        <table className="velmo-table">{children}</table>
      </div>
    );
  },
  a({ href, children }) {
    return (
      <a href={href} target="_blank" rel="noopener noreferrer">
        {children}
      </a>
    );
  },
};

// Maths (remark-math, KaTeX and its styles, a third of the chat's script) loads with the first
// reply that may hold some; until then such a reply shows its text as written.
export const MAY_HOLD_MATHS = /\$|\\\(|\\\[/;

interface MathsPlugins {
  remark: NonNullable<Options['remarkPlugins']>;
  rehype: NonNullable<Options['rehypePlugins']>;
}

const maths = lazyPart<MathsPlugins>('maths', () =>
  Promise.all([import('remark-math'), import('rehype-katex'), import('katex/dist/katex.min.css')]).then(([remarkMath, rehypeKatex]) => ({
    remark: [remarkGfm, remarkMath.default],
    rehype: [rehypeKatex.default],
  })),
);

const plainRemark = [remarkGfm];
const plainRehype: NonNullable<Options['rehypePlugins']> = [];

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const wantsMaths = MAY_HOLD_MATHS.test(text);
  const loaded = maths.use(wantsMaths);
  const plugins = wantsMaths && loaded ? loaded : null;
  return (
    <div className="velmo-md">
      <ReactMarkdown remarkPlugins={plugins?.remark ?? plainRemark} rehypePlugins={plugins?.rehype ?? plainRehype} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
});
