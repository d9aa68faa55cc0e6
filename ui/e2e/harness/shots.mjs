// Screenshots of a state in both colour schemes, each checked by axe-core against WCAG 2.2 A and
// AA (contrast, names, roles, target sizes) the way an accessibility audit would: a state that
// fails is a failed test, with each rule and the elements it found listed.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];
// Besides the WCAG rules: one main landmark at the top of the page, never one inside another.
const LANDMARK_RULES = ['landmark-main-is-top-level', 'landmark-no-duplicate-main'];

// The rules above that axe finds broken on the page as it stands, one line per rule and element.
export async function accessibilityFaults(page) {
  // Evaluated through the browser's debugging protocol, which the page's content policy allows.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async ({ tags, landmarks }) => {
    const wcag = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    const main = await window.axe.run(document, { runOnly: { type: 'rule', values: landmarks }, resultTypes: ['violations'] });
    const result = { violations: [...wcag.violations, ...main.violations] };
    return result.violations.flatMap((v) =>
      v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}: ${(n.failureSummary || v.help).replace(/\s+/g, ' ').trim()}`),
    );
  }, { tags: TAGS, landmarks: LANDMARK_RULES });
}

// Takes `fileFor(scheme)` in light and dark and fails with every fault axe finds in either; the
// page is left in light.
export async function shootBothSchemes(page, fileFor, { settleMs = 80 } = {}) {
  const faults = [];
  try {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForTimeout(settleMs);
      await page.screenshot({ path: fileFor(scheme) });
      for (const f of await accessibilityFaults(page)) faults.push(`[${scheme}] ${f}`);
    }
  } finally {
    await page.emulateMedia({ colorScheme: 'light' });
  }
  if (faults.length) throw new Error(`accessibility faults in ${fileFor('*')}:\n  ${faults.join('\n  ')}`);
}
