import { ref, shallowRef } from 'vue'
import { errorText } from './invoke.js'
import { openDialog } from './dialogs.js'
import { asPathList } from './paths.js'
import { simulatedProgress } from './progress.js'

/**
 * State and flow shared by the file-tool views: a selection picked in a
 * native dialog, one error line, one success line, the busy flag and, for
 * views with a bar, the progress value with its simulated timer (`pace`).
 */
export function useToolView({ pace = null } = {}) {
  // Replaced whole on every pick and clear, never changed in place: a shallow
  // ref spares a proxy for each of thousands of picked paths.
  const selection = shallowRef([])
  const errorMessage = ref('')
  const successMessage = ref('')
  const busy = ref(false)
  const progress = ref(0)
  const timer = pace ? simulatedProgress(progress, pace) : null

  function clearLines() {
    errorMessage.value = ''
    successMessage.value = ''
  }

  /**
   * Opens the pick dialog. A cancel changes nothing; an answer replaces the
   * selection (never appends) and clears both lines.
   * `arrange` may reorder the picked paths before they are kept.
   */
  async function pick(options, arrange = (paths) => paths) {
    let answer
    try {
      answer = await openDialog(options)
    } catch (err) {
      errorMessage.value = '选择文件失败: ' + errorText(err)
      return { failed: err }
    }
    const paths = asPathList(answer)
    if (paths === null) return { cancelled: true }
    selection.value = arrange(paths)
    clearLines()
    return { paths: selection.value }
  }

  function clear() {
    selection.value = []
    clearLines()
  }

  /** A guard for `run` that stops with `text` while nothing is selected. */
  function needSelection(text) {
    return () => (selection.value.length === 0 ? text : '')
  }

  /**
   * Runs one action of a view:
   * guards → optional output dialog → busy (+ progress) → command → one line.
   *
   * @param {object} action
   * @param {Array<() => string>} [action.guards] each returns an error text to stop, or ''
   * @param {() => Promise<string|null>} [action.output] the folder or save dialog
   * @param {{ value: boolean }} action.busy
   * @param {{ start(): void, stop(): void, finish(): void }} [action.progress]
   * @param {(output: string|undefined) => Promise<any>} action.call
   * @param {(output: string|undefined) => string} action.success
   * @param {string} action.failure the failure prefix, e.g. "压缩失败: "
   * @param {() => void} [action.after] run after a success
   */
  async function run(action) {
    for (const guard of action.guards ?? []) {
      const refusal = guard()
      if (refusal) {
        errorMessage.value = refusal
        return
      }
    }

    let output
    if (action.output) {
      try {
        output = await action.output()
      } catch (err) {
        errorMessage.value = action.failure + errorText(err)
        return
      }
      // A cancelled output dialog leaves the view exactly as it was.
      if (output === null || output === undefined) return
    }

    action.busy.value = true
    clearLines()
    action.progress?.start()

    // Prepared now so a pick or clear during the run cannot change what the
    // success line reports about this run.
    let request
    try {
      request = action.call(output)
      const success = action.success(output)
      await request
      action.progress?.finish()
      successMessage.value = success
      action.busy.value = false
      action.after?.()
    } catch (err) {
      action.progress?.stop()
      errorMessage.value = action.failure + errorText(err)
      action.busy.value = false
    }
  }

  return { selection, errorMessage, successMessage, busy, progress, timer, pick, clear, needSelection, run }
}
