// The Plugins screen against the real program in browser mode: a manifest signed at test time
// with a minisign key made at test time (the program reads the publisher key from
// VELMO_PLUGIN_PUBKEY), a signature over other bytes refused, install, enable with a grant, and
// removal after a confirmation.
//
//   VELMO_AGENT_BIN=/path/to/velmo-agent node --test e2e/screens-plugins.test.mjs
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { skip } from './harness/agent.mjs';
import { startScreens } from './screens-common.mjs';

const b64 = (buf) => Buffer.from(buf).toString('base64');

// A minisign publisher key: the setting the program reads, and signatures in minisign's format
// (BLAKE2b-prehashed Ed25519, with a global signature over the trusted comment).
function makeKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const pk = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const id = randomBytes(8);
  const file = `untrusted comment: minisign public key ${id.toString('hex').toUpperCase()}\n${b64(Buffer.concat([Buffer.from('Ed'), id, pk]))}\n`;
  return {
    setting: b64(file),
    sign(data, trusted = 'timestamp:1 file:manifest.json') {
      const digest = createHash('blake2b512').update(data).digest();
      const sig = sign(null, digest, privateKey);
      const global = sign(null, Buffer.concat([sig, Buffer.from(trusted)]), privateKey);
      return `untrusted comment: signature from minisign secret key\n${b64(Buffer.concat([Buffer.from('ED'), id, sig]))}\ntrusted comment: ${trusted}\n${b64(global)}\n`;
    },
  };
}

const MANIFEST = `${JSON.stringify(
  {
    id: 'acme.notes',
    name: 'Notes',
    version: '1.0.0',
    description: 'Keeps short notes for the assistant.',
    author: 'Acme',
    capabilities: ['clipboard', 'network:api.example.com'],
    tools: [{ type: 'function', function: { name: 'save_note', description: 'Saves a note' }, runtime: 'http', needs: ['clipboard'] }],
  },
  null,
  2,
)}\n`;

describe('Plugins screen', { skip }, () => {
  let s;
  const key = makeKey();
  const registry = () => s.page.evaluate(() => JSON.parse(localStorage.getItem('velmo-plugin-registry-v1') ?? '{"installed":{}}'));

  before(async () => {
    s = await startScreens('plugins', { VELMO_PLUGIN_PUBKEY: key.setting });
  });
  after(async () => s?.close());

  test('a signature over other bytes is refused and nothing is installed', async () => {
    const { page } = s;
    await s.nav('Plugins');
    await page.getByText(/^No plugins installed\./).waitFor();
    await s.shot('plugins-empty');
    // The back end checks the signature itself: the same key over a manifest that differs by one byte.
    assert.equal((await s.ipc('plugin_verify_manifest', { manifestBytes: [...Buffer.from(MANIFEST)], signature: key.sign(Buffer.from(MANIFEST)) })).value, true);
    await page.getByRole('textbox', { name: 'Manifest (JSON)' }).fill(MANIFEST);
    await page.getByRole('textbox', { name: 'Signature (minisign)' }).fill(key.sign(Buffer.from(MANIFEST.replace('1.0.0', '1.0.1'))));
    await page.getByRole('button', { name: 'Verify and install' }).click();
    await s.toast('The signature does not match this manifest').waitFor();
    assert.deepEqual((await registry()).installed, {});
    await s.shot('plugins-refused');
    await s.dismissToasts();
  });

  test('a signed manifest installs disabled, is enabled with the granted capability, and is removed after a confirmation', async () => {
    const { page } = s;
    await page.getByRole('textbox', { name: 'Manifest (JSON)' }).fill(MANIFEST);
    await page.getByLabel('…or load the signature').setInputFiles({ name: 'manifest.json.minisig', mimeType: 'text/plain', buffer: Buffer.from(key.sign(Buffer.from(MANIFEST))) });
    await page.getByRole('button', { name: 'Verify and install' }).click();
    await s.toast('Installed Notes 1.0.0.').waitFor();
    const card = page.getByRole('article', { name: 'Notes 1.0.0' });
    await card.getByText('Disabled', { exact: true }).waitFor();
    assert.equal((await registry()).installed['acme.notes'].enabled, false);

    await card.getByRole('checkbox', { name: /Use the clipboard/ }).check();
    await card.getByRole('button', { name: 'Enable Notes' }).click();
    await s.toast('Notes enabled.').waitFor();
    await card.getByText('Enabled', { exact: true }).waitFor();
    const rec = (await registry()).installed['acme.notes'];
    assert.equal(rec.enabled, true);
    assert.deepEqual(rec.granted_capabilities, ['clipboard']);
    await s.dismissToasts();
    await s.shot('plugins-installed');

    await card.getByRole('button', { name: 'Remove Notes' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove Notes?' });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.ok((await registry()).installed['acme.notes']);
    await card.getByRole('button', { name: 'Remove Notes' }).click();
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await s.toast('Notes removed.').waitFor();
    await page.getByText(/^No plugins installed\./).waitFor();
    assert.deepEqual((await registry()).installed, {});
    assert.deepEqual(s.problems, []);
  });
});
