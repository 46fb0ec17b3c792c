// Keyboard handling shared by the page's own controls.

/**
 * Runs `open` for Enter or Space pressed on an element that a click opens
 * (a card drawn as a block, not a native link or button). Space would
 * otherwise scroll the content area; a held key's repeats open nothing more.
 */
export function openOnKey(event, open) {
  if (event.key !== 'Enter' && event.key !== ' ') return
  if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return
  event.preventDefault()
  if (!event.repeat) open()
}

// What Tab can reach inside a container of the page's own markup.
const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'

/** The elements in `container` that Tab stops at, in document order. */
export function focusableIn(container) {
  return Array.from(container.querySelectorAll(FOCUSABLE)).filter(
    (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden',
  )
}

/**
 * Keeps Tab and Shift+Tab inside `container`: from its last stop Tab goes to
 * its first and Shift+Tab from its first to its last. Returns true when it
 * moved the focus itself.
 */
export function cycleFocus(event, container) {
  if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return false
  const stops = focusableIn(container)
  event.preventDefault()
  if (stops.length === 0) {
    container.focus()
    return true
  }
  const at = stops.indexOf(document.activeElement)
  const next = event.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at < 0 || at === stops.length - 1 ? 0 : at + 1
  stops[next].focus()
  return true
}
