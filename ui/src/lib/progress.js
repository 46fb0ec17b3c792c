// The bar of a tool view does not measure anything: the backend commands
// report no progress, so the bar climbs at a fixed pace to 90 and waits there
// for the answer. One instance owns at most one timer at a time.
import { getCurrentScope, onScopeDispose } from 'vue'

export const DEFAULT_PACE = { step: 5, period: 100 }
export const CONVERTER_PACE = { step: 10, period: 300 }
const HOLD_AT = 90

/**
 * @param {{ value: number }} target a ref (or any object with `value`) holding the percent
 * @param {{ step: number, period: number }} pace
 */
export function simulatedProgress(target, pace = DEFAULT_PACE) {
  let timer = null

  function stop() {
    if (timer !== null) {
      clearInterval(timer)
      timer = null
    }
  }

  function start() {
    stop()
    target.value = 0
    timer = setInterval(() => {
      if (target.value < HOLD_AT) target.value += pace.step
    }, pace.period)
  }

  function finish() {
    stop()
    target.value = 100
  }

  // Made inside a view, the timer ends with the view: a command still
  // running when the view is left would otherwise keep it ticking.
  if (getCurrentScope()) onScopeDispose(stop)

  return { start, stop, finish, running: () => timer !== null }
}
