// The page's one way to reach the native side. The window's web-view layer
// injects `window.__bridge` at document start; every application command and
// every framework service ("plugin:{group}|{command}") goes through it.

/**
 * Calls a command with one argument object.
 * Resolves with the command's JSON answer (null for commands without one),
 * rejects with the command's error (a text for our own commands).
 */
export function invoke(cmd, args = {}) {
  const bridge = typeof window !== 'undefined' ? window.__bridge : undefined
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject('bridge unavailable: ' + cmd)
  }
  // Wrapping in a promise chain also turns a synchronous throw of the
  // bridge into a rejection, so callers only ever handle one failure path.
  return Promise.resolve().then(() => bridge.invoke(cmd, args))
}

/** The text the page shows for a failed call. */
export function errorText(err) {
  return String(err)
}
