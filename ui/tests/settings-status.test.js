import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import Settings from '../src/views/Settings.vue'
import { installBridge } from './bridge.js'

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.useFakeTimers()
})
afterEach(() => {
  vi.restoreAllMocks()
  vi.useRealTimers()
  delete window.__bridge
})

describe('shortcut status line', () => {
  it("keeps a newer status for its own time, whatever an older one's timer says", async () => {
    let refuse = true
    installBridge({
      get_app_settings: () => ({ global_shortcut: 'Alt+Space' }),
      check_auto_start: () => false,
      register_global_shortcut: () => {
        if (refuse) throw 'taken'
        return null
      },
      save_app_settings: () => null,
    })
    const view = mount(Settings)
    await flushPromises()
    const box = view.find('.shortcut-box')
    const status = () => (view.find('.shortcut-status').exists() ? view.find('.shortcut-status').text() : '')

    await box.trigger('keydown', { key: 'K', ctrlKey: true, shiftKey: true })
    await flushPromises()
    expect(status()).toBe('注册失败: taken')

    await vi.advanceTimersByTimeAsync(4000)
    refuse = false
    await box.trigger('keydown', { key: 'J', ctrlKey: true, shiftKey: true })
    await flushPromises()
    expect(status()).toBe('快捷键注册成功')

    // The failure's 5 s would have run out here, 1 s into the success's 3 s.
    await vi.advanceTimersByTimeAsync(2000)
    expect(status()).toBe('快捷键注册成功')
    await vi.advanceTimersByTimeAsync(1000)
    expect(status()).toBe('')
  })
})
