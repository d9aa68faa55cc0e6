// Asks the back end whether a manifest's bytes carry a valid publisher signature.
type InvokeFn = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export const VERIFY_COMMAND = 'plugin_verify_manifest';

let bridgeInvoke: InvokeFn | null = null;

async function getInvoke(): Promise<InvokeFn> {
  if (!bridgeInvoke) bridgeInvoke = (await import('../bridge')).invoke as InvokeFn;
  return bridgeInvoke;
}

export function toUtf8Bytes(text: string): number[] {
  return Array.from(new TextEncoder().encode(text));
}

export async function verifyPluginManifestSignature(
  manifestBytes: ArrayLike<number> | Iterable<number>,
  signature: string,
): Promise<boolean> {
  try {
    const bytes = Array.from(manifestBytes as ArrayLike<number>, (b) => Number(b) & 0xff);
    const call = await getInvoke();
    return (await call(VERIFY_COMMAND, { manifestBytes: bytes, signature })) === true;
  } catch {
    return false;
  }
}
