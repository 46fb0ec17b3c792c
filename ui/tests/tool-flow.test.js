import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, ref } from 'vue'
import { useToolView } from '../src/lib/toolView.js'
import { CONVERTER_PACE, simulatedProgress } from '../src/lib/progress.js'
import { folderOptions, openDialog, pickFilesOptions } from '../src/lib/dialogs.js'
import { invoke } from '../src/lib/invoke.js'
import { deferred, installBridge } from './bridge.js'

const flush = () => vi.advanceTimersByTimeAsync(0)

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  vi.useRealTimers()
  delete window.__bridge
})

describe('simulated progress', () => {
  it.each([
    ['default pace', undefined, 100, 1800],
    ['converter pace', CONVERTER_PACE, 300, 2700],
  ])('%s climbs to 90 and holds there', (_, pace, period, reach) => {
    const value = ref(0)
    const timer = simulatedProgress(value, pace)
    timer.start()
    vi.advanceTimersByTime(period)
    expect(value.value).toBe(pace ? 10 : 5)
    vi.advanceTimersByTime(reach - period - 1)
    expect(value.value).toBeLessThan(90)
    vi.advanceTimersByTime(1)
    expect(value.value).toBe(90)
    vi.advanceTimersByTime(60_000)
    expect(value.value).toBe(90)
    timer.finish()
    expect(value.value).toBe(100)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('stops with the view that made it', () => {
    const value = ref(0)
    const view = effectScope()
    view.run(() => simulatedProgress(value)).start()
    vi.advanceTimersByTime(200)
    view.stop()
    expect(vi.getTimerCount()).toBe(0)
    vi.advanceTimersByTime(1000)
    expect(value.value).toBe(10)
  })
})

describe('tool-view action flow', () => {
  function splitAction(view, busy, progress) {
    return view.run({
      guards: [() => (view.selection.value.length === 0 ? '请先选择文件' : '')],
      output: () => openDialog(folderOptions('选择保存位置')),
      busy,
      progress,
      call: (outputDir) => invoke('split_file', { filePath: view.selection.value[0], outputDir, chunkSize: 1 }),
      success: (outputDir) => `成功分割文件到 ${outputDir}`,
      failure: '分割失败: ',
    })
  }

  it('a failure stops the timer and a rerun starts from 0 with one timer only', async () => {
    let answer = deferred()
    const bridge = installBridge({
      'plugin:dialog|open': ({ options }) => (options.directory ? 'C:\\out' : 'C:\\in\\big.bin'),
      split_file: () => answer.promise,
    })
    const view = useToolView()
    const busy = ref(false)
    const value = ref(0)
    const progress = simulatedProgress(value)

    await view.pick(pickFilesOptions())
    expect(view.selection.value).toEqual(['C:\\in\\big.bin'])

    const first = splitAction(view, busy, progress)
    await flush()
    expect(busy.value).toBe(true)
    await vi.advanceTimersByTimeAsync(500)
    expect(value.value).toBe(25)
    answer.reject('分割大小必须大于0')
    await first
    expect(busy.value).toBe(false)
    expect(view.errorMessage.value).toBe('分割失败: 分割大小必须大于0')
    expect(vi.getTimerCount()).toBe(0)

    answer = deferred()
    const second = splitAction(view, busy, progress)
    await flush()
    expect(value.value).toBe(0)
    expect(view.errorMessage.value).toBe('')
    expect(vi.getTimerCount()).toBe(1)
    await vi.advanceTimersByTimeAsync(100)
    expect(value.value).toBe(5)
    answer.resolve(null)
    await second
    expect(value.value).toBe(100)
    expect(busy.value).toBe(false)
    expect(view.successMessage.value).toBe('成功分割文件到 C:\\out')
    expect(vi.getTimerCount()).toBe(0)
    expect(bridge).toHaveBeenCalledWith('plugin:dialog|open', {
      options: { directory: true, multiple: false, title: '选择保存位置' },
    })
  })

  it('a cancelled output dialog leaves the view exactly as it was', async () => {
    installBridge({ 'plugin:dialog|open': ({ options }) => (options.directory ? null : ['/a', '/b']) })
    const view = useToolView()
    const busy = ref(false)
    const value = ref(0)
    await view.pick(pickFilesOptions())
    view.errorMessage.value = 'earlier'
    await splitAction(view, busy, simulatedProgress(value))
    expect([busy.value, value.value, view.errorMessage.value, view.successMessage.value]).toEqual([false, 0, 'earlier', ''])
    expect(view.selection.value).toEqual(['/a', '/b'])
    expect(vi.getTimerCount()).toBe(0)
  })

  it('a rejected output dialog shows the action failure prefix', async () => {
    installBridge({
      'plugin:dialog|open': ({ options }) => {
        if (options.directory) throw 'no portal'
        return '/a'
      },
    })
    const view = useToolView()
    await view.pick(pickFilesOptions())
    await splitAction(view, ref(false), simulatedProgress(ref(0)))
    expect(view.errorMessage.value).toBe('分割失败: no portal')
  })

  it('the guard refuses an empty selection without any call', async () => {
    const bridge = installBridge({})
    const view = useToolView()
    await splitAction(view, ref(false), simulatedProgress(ref(0)))
    expect(view.errorMessage.value).toBe('请先选择文件')
    expect(bridge).not.toHaveBeenCalled()
  })

  it('picking replaces the selection; a cancel or a failed pick keeps it', async () => {
    const answers = [['/x', '/y'], '/z', null]
    installBridge({
      'plugin:dialog|open': () => {
        if (answers.length === 0) throw 'broken'
        return answers.shift()
      },
    })
    const view = useToolView()
    await view.pick(pickFilesOptions())
    view.successMessage.value = 'done'
    await view.pick(pickFilesOptions())
    expect(view.selection.value).toEqual(['/z'])
    expect(view.successMessage.value).toBe('')
    view.successMessage.value = 'done'
    await view.pick(pickFilesOptions())
    expect([view.selection.value, view.successMessage.value]).toEqual([['/z'], 'done'])
    await view.pick(pickFilesOptions())
    expect(view.selection.value).toEqual(['/z'])
    expect(view.errorMessage.value).toBe('选择文件失败: broken')
  })
})
