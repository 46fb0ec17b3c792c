// Which rows of a long list of fixed-height rows to draw: those in view of
// the list's scrolling ancestor, and `overscan` more on either side, so a
// scroll of a few rows shows drawn rows before the next measurement.

/**
 * @param {object} at
 * @param {number} at.count rows in the list
 * @param {number} at.rowHeight px of one row
 * @param {number} at.offset px from the list's top to the top of the view
 *   (negative while the list starts below the view's top)
 * @param {number} at.height px of the view
 * @param {number} [at.overscan] rows drawn beyond each edge
 * @returns {{ first: number, last: number }} rows first .. last - 1
 */
export function visibleRange({ count, rowHeight, offset, height, overscan = 0 }) {
  const top = Math.floor(Math.max(0, offset) / rowHeight)
  const bottom = Math.ceil(Math.max(0, offset + height) / rowHeight)
  const first = Math.min(count, Math.max(0, top - overscan))
  const last = Math.min(count, Math.max(first, bottom + overscan))
  return { first, last }
}

/** The nearest ancestor of `element` that scrolls vertically, else null (the window). */
export function scrollingAncestor(element) {
  for (let e = element.parentElement; e; e = e.parentElement) {
    const { overflowY } = getComputedStyle(e)
    if (overflowY === 'auto' || overflowY === 'scroll' || overflowY === 'overlay') return e
  }
  return null
}
