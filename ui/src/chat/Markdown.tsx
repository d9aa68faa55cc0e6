// Model replies as Markdown: GitHub tables and lists, KaTeX maths, code blocks with a copy button,
// and HTML blocks that can be previewed in a sandboxed frame (scripts run, but without the page's
// origin, so they reach neither the page nor the back end).
import { isValidElement, memo, useState, type ReactElement, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import rehypeKatex from 'rehype-katex';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import 'katex/dist/katex.min.css';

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

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
    ta.remove();
    return ok;
  }
}

export function CodeBlock({ code, lang, children }: { code: string; lang: string; children: ReactNode }) {
  const [copied, setCopied] = useState(false);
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
      <pre>{children}</pre>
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
      <div className="velmo-table-wrap">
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

const remarkPlugins = [remarkGfm, remarkMath];
const rehypePlugins = [rehypeKatex];

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  return (
    <div className="velmo-md">
      <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
});
