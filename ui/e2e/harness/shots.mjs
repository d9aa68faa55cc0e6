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

// Resolves once every transition and animation with an end that the page's styles, as they now
// stand, have started is over (one that runs forever, like a spinner, has no end to wait for).
function transitionsEnded(page) {
  return page.evaluate(async () => {
    // Reading a style applies the new scheme now, which starts its transitions.
    void getComputedStyle(document.documentElement).color;
    const ending = document
      .getAnimations()
      .filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => undefined)));
  });
}

// Takes `fileFor(scheme)` in light and dark and fails with every fault axe finds in either; the
// page is left in light. Each scheme is shot once its colours have settled, however slow the
// machine: the screenshot waits for the page to draw the new scheme, after its transitions end.
export async function shootBothSchemes(page, fileFor) {
  const faults = [];
  try {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await transitionsEnded(page);
      await page.screenshot({ path: fileFor(scheme) });
      for (const f of await accessibilityFaults(page)) faults.push(`[${scheme}] ${f}`);
    }
  } finally {
    await page.emulateMedia({ colorScheme: 'light' });
  }
  if (faults.length) throw new Error(`accessibility faults in ${fileFor('*')}:\n  ${faults.join('\n  ')}`);
}
