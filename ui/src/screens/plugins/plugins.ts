// The Plugins screen's install step: parse the manifest text, validate it, check its signature
// over the very bytes that were parsed, and install it.
import { installPlugin, toUtf8Bytes, validateManifest, verifyPluginManifestSignature } from '../../plugins';

export const BAD_JSON = 'The manifest is not valid JSON: ';
export const SIGNATURE_REQUIRED = 'Paste or load the signature file that came with the manifest.';
export const SIGNATURE_FAILED =
  "The signature does not match this manifest, or it was not made with the plugin publisher's key. Nothing was installed.";

export type InstallOutcome = { ok: true; id: string; name: string; version: string } | { ok: false; errors: string[] };

export async function installFromText(
  manifestText: string,
  signature: string,
  verify: typeof verifyPluginManifestSignature = verifyPluginManifestSignature,
): Promise<InstallOutcome> {
  let raw: unknown;
  try {
    raw = JSON.parse(manifestText);
  } catch (e) {
    return { ok: false, errors: [BAD_JSON + (e instanceof Error ? e.message : String(e))] };
  }
  const v = validateManifest(raw);
  if (v.errors.length) return { ok: false, errors: v.errors };
  if (!signature.trim()) return { ok: false, errors: [SIGNATURE_REQUIRED] };
  const verified = await verify(toUtf8Bytes(manifestText), signature);
  if (!verified) return { ok: false, errors: [SIGNATURE_FAILED] };
  const r = installPlugin(raw, { signatureVerified: true });
  if (!r.ok) return { ok: false, errors: r.errors };
  return { ok: true, id: r.plugin.manifest.id, name: r.plugin.manifest.name, version: r.plugin.manifest.version };
}

// What each capability lets a plugin do, for the grant check boxes.
const CAP_TEXT: Record<string, string> = {
  read_file: 'Read files',
  write_file: 'Write files',
  'ui:custom_render': 'Show its own content in the interface',
  clipboard: 'Use the clipboard',
  notifications: 'Show notifications',
  'network:*': 'Reach any network address',
  'shell:*': 'Run any shell command',
};

export function capabilityText(cap: string): string {
  if (CAP_TEXT[cap]) return CAP_TEXT[cap];
  if (cap.startsWith('network:')) return `Reach ${cap.slice('network:'.length)}`;
  if (cap.startsWith('shell:')) return `Run ${cap.slice('shell:'.length)}`;
  return cap;
}
