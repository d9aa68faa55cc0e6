// What the digest modules need of the application shell: its toasts and the crash reporter's
// breadcrumb ring. The shell wires them with setDigestHooks; until then toasts go to the console.

export interface ToastOptions {
  body?: string;
  ttlMs?: number;
}

export interface ToastApi {
  push(kind: string, title: string, opts?: ToastOptions): void;
  warn(title: string, opts?: ToastOptions): void;
}

export type BreadcrumbFn = (tag: string, message: string) => void;

const consoleToast: ToastApi = {
  push: (kind, title, opts) => console.info(`[toast:${kind}] ${title}${opts?.body ? ` — ${opts.body}` : ''}`),
  warn: (title, opts) => console.warn(`[toast:warn] ${title}${opts?.body ? ` — ${opts.body}` : ''}`),
};

export const hooks: { toast: ToastApi; addBreadcrumb: BreadcrumbFn } = {
  toast: consoleToast,
  addBreadcrumb: () => {},
};

export function setDigestHooks(h: { toast?: ToastApi | null; addBreadcrumb?: BreadcrumbFn | null }): void {
  if (h.toast !== undefined) hooks.toast = h.toast ?? consoleToast;
  if (h.addBreadcrumb !== undefined) hooks.addBreadcrumb = h.addBreadcrumb ?? (() => {});
}
