// Puts the Natural Earth 1:110m country topology from the world-atlas package where the page
// fetches it (/geo/world-110m.json). The globe's earth images are not shipped: no module uses them.
import { copyFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const src = require.resolve('world-atlas/countries-110m.json');
const out = join(here, '..', 'public', 'geo');
mkdirSync(out, { recursive: true });
copyFileSync(src, join(out, 'world-110m.json'));
