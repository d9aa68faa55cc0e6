import { beforeEach, describe, expect, it, vi } from 'vitest';

import { getPlugin, MSG } from '../../plugins';
import { BAD_JSON, capabilityText, installFromText, SIGNATURE_FAILED, SIGNATURE_REQUIRED } from './plugins';

const manifest = JSON.stringify({
  id: 'acme.notes',
  name: 'Notes',
  version: '1.0.0',
  description: 'Takes notes',
  author: 'Acme',
  capabilities: ['clipboard'],
});

beforeEach(() => localStorage.clear());

describe('installing from manifest text', () => {
  it('checks the signature over the exact bytes of the text and installs disabled', async () => {
    const verify = vi.fn(async () => true);
    const text = `${manifest}\n`;
    const r = await installFromText(text, 'sig', verify);
    expect(r).toEqual({ ok: true, id: 'acme.notes', name: 'Notes', version: '1.0.0' });
    expect(verify).toHaveBeenCalledWith(Array.from(new TextEncoder().encode(text)), 'sig');
    expect(getPlugin('acme.notes')?.enabled).toBe(false);
  });

  it.each([
    ['not JSON', '{', 'sig', true, (e: string[]) => expect(e[0].startsWith(BAD_JSON)).toBe(true)],
    ['an invalid manifest', JSON.stringify({ id: 'A' }), 'sig', true, (e: string[]) => expect(e).toContain('id "A" must match ^[a-z][a-z0-9._-]{1,63}$')],
    ['no signature', manifest, '  ', true, (e: string[]) => expect(e).toEqual([SIGNATURE_REQUIRED])],
    ['a signature that does not verify', manifest, 'sig', false, (e: string[]) => expect(e).toEqual([SIGNATURE_FAILED])],
  ])('refuses %s and installs nothing', async (_n, text, sig, verified, check) => {
    const verify = vi.fn(async () => verified);
    const r = await installFromText(text, sig, verify);
    expect(r.ok).toBe(false);
    if (!r.ok) check(r.errors);
    expect(getPlugin('acme.notes')).toBeNull();
  });

  it("passes on the registry's own refusal of a second install of the same version", async () => {
    const verify = async () => true;
    await installFromText(manifest, 's', verify);
    expect(await installFromText(manifest, 's', verify)).toEqual({ ok: false, errors: [MSG.alreadyInstalled('acme.notes', '1.0.0')] });
  });

  it('names capabilities in words', () => {
    expect(capabilityText('clipboard')).toBe('Use the clipboard');
    expect(capabilityText('network:api.example.com')).toBe('Reach api.example.com');
    expect(capabilityText('shell:git')).toBe('Run git');
  });
});
