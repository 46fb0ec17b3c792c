// Turns a key press in the shortcut box into the text the global-shortcut
// service understands, such as "Ctrl+Shift+K".

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta'])
const ARROWS = { ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right' }

/** @returns the shortcut text, or null when the press makes no shortcut */
export function shortcutFromKey(event) {
  const modifiers = []
  if (event.ctrlKey) modifiers.push('Ctrl')
  if (event.altKey) modifiers.push('Alt')
  if (event.shiftKey) modifiers.push('Shift')
  if (event.metaKey) modifiers.push('Meta')

  let key = event.key
  if (MODIFIER_KEYS.has(key)) return null
  if (key === ' ') key = 'Space'
  else if (ARROWS[key]) key = ARROWS[key]
  else if ([...key].length === 1) key = key.toUpperCase()

  if (modifiers.length === 0) return null
  return [...modifiers, key].join('+')
}
