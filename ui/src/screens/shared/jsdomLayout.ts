// jsdom lays nothing out, so a virtual list would see a box of no height and draw no rows. Tests
// that render one give every element a plain size.
export function giveElementsASize(width = 800, height = 600): void {
  for (const [prop, v] of [['offsetWidth', width], ['offsetHeight', height], ['clientWidth', width], ['clientHeight', height]] as const) {
    Object.defineProperty(HTMLElement.prototype, prop, { configurable: true, get: () => v });
  }
}
