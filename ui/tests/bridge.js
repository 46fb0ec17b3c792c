import { vi } from 'vitest'

/**
 * Installs a scripted `window.__bridge`: `handlers` maps a command name to a
 * function of the arguments (its return value answers, a throw rejects).
 * Returns the mock so tests can read the calls made.
 */
export function installBridge(handlers = {}) {
  const invoke = vi.fn(async (cmd, args) => {
    const handler = handlers[cmd]
    if (!handler) throw `Command ${cmd} not found`
    return handler(args)
  })
  window.__bridge = { invoke }
  return invoke
}

/** A promise the test settles by hand, to hold a command "running". */
export function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}
