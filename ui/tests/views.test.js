import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createApp, nextTick } from 'vue'
import { createMemoryHistory } from 'vue-router'
import { makeRouter } from '../src/router.js'
import App from '../src/App.vue'
import FileSplitter from '../src/views/FileSplitter.vue'
import FileConverter from '../src/views/FileConverter.vue'
import FileEncryptor from '../src/views/FileEncryptor.vue'
import FileCompressor from '../src/views/FileCompressor.vue'
import BatchRenamer from '../src/views/BatchRenamer.vue'
import FileAnalyzer from '../src/views/FileAnalyzer.vue'
import Settings from '../src/views/Settings.vue'
import About from '../src/views/About.vue'
import UpdateChecker from '../src/components/UpdateChecker.vue'
import FeedbackForm from '../src/components/FeedbackForm.vue'
import { deferred, installBridge } from './bridge.js'
import { startQuietly } from '../src/lib/quietStart.js'

const button = (wrapper, text) => wrapper.findAll('button').find((b) => b.text() === text)
const calls = (bridge, cmd) => bridge.mock.calls.filter(([c]) => c === cmd).map(([, args]) => args)

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  localStorage.clear()
})
afterEach(() => {
  vi.restoreAllMocks()
  vi.useRealTimers()
  delete window.__bridge
})

describe('file splitter', () => {
  it('sends the default chunk size, sorts picked chunks and empties the selection on a tab click', async () => {
    const bridge = installBridge({
      'plugin:dialog|open': ({ options }) => {
        if (options.directory) return '/out'
        return options.multiple ? ['/d/a_003.part', '/d/a_001.part', '/d/a_002.part'] : '/d/big.iso'
      },
      'plugin:dialog|save': () => '/d/joined.iso',
      split_file: () => null,
      merge_files: () => null,
    })
    const view = mount(FileSplitter)
    await button(view, '选择文件').trigger('click')
    await flushPromises()
    await button(view, '开始分割').trigger('click')
    await flushPromises()
    expect(calls(bridge, 'split_file')).toEqual([{ filePath: '/d/big.iso', outputDir: '/out', chunkSize: 1073741824 }])
    expect(view.text()).toContain('成功分割文件到 /out')

    await view.findAll('.mode-tab')[1].trigger('click')
    expect(view.text()).not.toContain('big.iso')
    expect(view.text()).not.toContain('成功分割')
    await button(view, '选择文件片段').trigger('click')
    await flushPromises()
    expect(view.findAll('li').map((li) => li.text())).toEqual(['a_001.part', 'a_002.part', 'a_003.part'])
    await button(view, '开始合并').trigger('click')
    await flushPromises()
    expect(calls(bridge, 'merge_files')).toEqual([
      { filePaths: ['/d/a_001.part', '/d/a_002.part', '/d/a_003.part'], outputPath: '/d/joined.iso' },
    ])
  })

  it('sends an emptied size box as 0 and shows the backend refusal', async () => {
    const bridge = installBridge({
      'plugin:dialog|open': ({ options }) => (options.directory ? '/out' : '/d/big.iso'),
      split_file: ({ chunkSize }) => {
        if (chunkSize === 0) throw '分割大小必须大于0'
      },
    })
    const view = mount(FileSplitter)
    await button(view, '选择文件').trigger('click')
    await flushPromises()
    await view.find('input[type=number]').setValue('')
    await button(view, '开始分割').trigger('click')
    await flushPromises()
    expect(calls(bridge, 'split_file')[0].chunkSize).toBe(0)
    expect(view.find('.message.error').text()).toBe('分割失败: 分割大小必须大于0')
  })
})

describe('file converter', () => {
  it('needs a selection and a format, and reports the format it sent', async () => {
    const answer = deferred()
    const bridge = installBridge({
      'plugin:dialog|open': () => ['C:\\a.mov', 'C:\\b.mov', 'C:\\c.mov'],
      convert_files: () => answer.promise,
    })
    const view = mount(FileConverter)
    const start = () => button(view, '开始转换') ?? button(view, '转换中...')
    expect(start().attributes('disabled')).toBeDefined()
    await button(view, '选择文件').trigger('click')
    await flushPromises()
    expect(start().attributes('disabled')).toBeDefined()
    await button(view, 'MP4').trigger('click')
    expect(start().attributes('disabled')).toBeUndefined()
    await start().trigger('click')
    await button(view, 'PNG').trigger('click')
    expect(button(view, 'PNG').classes()).toContain('active')
    answer.resolve(null)
    await flushPromises()
    expect(calls(bridge, 'convert_files')).toEqual([{ files: ['C:\\a.mov', 'C:\\b.mov', 'C:\\c.mov'], targetFormat: 'mp4' }])
    expect(view.find('.message.success').text()).toBe('成功转换 3 个文件为 mp4 格式')
  })
})

describe('file encryptor', () => {
  async function withFiles(bridge) {
    const view = mount(FileEncryptor)
    await button(view, '选择文件').trigger('click')
    await flushPromises()
    return view
  }

  it.each([
    ['', '', '请输入密码'],
    ['', 'x', '请输入密码'],
    ['secret', '', '两次输入的密码不一致'],
  ])('password %j with confirmation %j is refused with %s before any folder dialog', async (pw, confirm, text) => {
    const bridge = installBridge({ 'plugin:dialog|open': () => ['/a.txt'] })
    const view = await withFiles(bridge)
    const boxes = view.findAll('input')
    await boxes[0].setValue(pw)
    await boxes[1].setValue(confirm)
    await button(view, '开始加密').trigger('click')
    await flushPromises()
    expect(view.find('.message.error').text()).toBe(text)
    expect(bridge.mock.calls.filter(([, a]) => a?.options?.directory)).toHaveLength(0)
  })

  it('sends the chosen algorithm, and the decrypt tab keeps the password but ignores the confirmation', async () => {
    const bridge = installBridge({
      'plugin:dialog|open': ({ options }) => (options.directory ? '/out' : ['/a.txt', '/b.txt']),
      encrypt_files: () => null,
      decrypt_files: () => {
        throw '密码错误或文件已损坏: /a.txt.enc'
      },
    })
    const view = await withFiles(bridge)
    await view.find('select').setValue('chacha20')
    await view.findAll('input')[0].setValue('pw')
    await view.findAll('input')[1].setValue('pw')
    await button(view, '开始加密').trigger('click')
    await flushPromises()
    expect(calls(bridge, 'encrypt_files')).toEqual([
      { filePaths: ['/a.txt', '/b.txt'], outputDir: '/out', password: 'pw', algorithm: 'chacha20' },
    ])
    expect(view.find('.message.success').text()).toBe('成功加密 2 个文件到 /out')

    await view.findAll('.mode-tab')[1].trigger('click')
    await button(view, '选择加密文件').trigger('click')
    await flushPromises()
    expect(calls(bridge, 'plugin:dialog|open').at(-1)).toEqual({
      options: { multiple: true, filters: [{ name: '加密文件', extensions: ['enc'] }] },
    })
    expect(view.find('input').element.value).toBe('pw')
    await button(view, '开始解密').trigger('click')
    await flushPromises()
    expect(calls(bridge, 'decrypt_files')).toEqual([{ filePaths: ['/a.txt', '/b.txt'], outputDir: '/out', password: 'pw' }])
    expect(view.find('.message.error').text()).toBe('解密失败: 密码错误或文件已损坏: /a.txt.enc')
  })
})

describe('file compressor', () => {
  it('uses the chosen format in the save filter and extracts only the first path of the shared selection', async () => {
    const bridge = installBridge({
      'plugin:dialog|open': ({ options }) => (options.directory ? '/dest' : ['/a', '/b', '/c']),
      'plugin:dialog|save': () => '/out.7z',
      compress_files: () => null,
      extract_archive: () => null,
    })
    const view = mount(FileCompressor)
    await button(view, '选择文件').trigger('click')
    await flushPromises()
    await button(view, '7Z').trigger('click')
    await button(view, '开始压缩').trigger('click')
    await flushPromises()
    expect(calls(bridge, 'plugin:dialog|save')).toEqual([
      { options: { filters: [{ name: '压缩文件', extensions: ['7z'] }], defaultPath: '/a.7z' } },
    ])
    expect(calls(bridge, 'compress_files')).toEqual([{ files: ['/a', '/b', '/c'], outputPath: '/out.7z', format: '7z' }])
    expect(view.find('.message.success').text()).toBe('成功压缩 3 个文件到 /out.7z')

    await view.findAll('.mode-tab')[1].trigger('click')
    expect(view.text()).toContain('已选择压缩文件:')
    await button(view, '开始解压').trigger('click')
    await flushPromises()
    expect(calls(bridge, 'plugin:dialog|open').at(-1)).toEqual({
      options: { directory: true, multiple: false, title: '选择解压位置' },
    })
    expect(calls(bridge, 'extract_archive')).toEqual([{ archivePath: '/a', outputPath: '/dest' }])
  })
})

describe('batch renamer', () => {
  it('sends one record per preview row and empties the selection after success', async () => {
    const bridge = installBridge({
      'plugin:dialog|open': () => ['C:\\p\\x.txt', 'C:\\p\\y.md'],
      rename_files: () => null,
    })
    const view = mount(BatchRenamer)
    await button(view, '选择文件').trigger('click')
    await flushPromises()
    await view.find('select').setValue('numbered')
    await view.findAll('input[type=text]')[0].setValue('doc_')
    expect(view.findAll('.preview-row').slice(1).map((r) => r.text())).toEqual(['x.txtdoc_01.txt', 'y.mddoc_02.md'])
    await button(view, '开始重命名').trigger('click')
    await flushPromises()
    expect(calls(bridge, 'rename_files')).toEqual([
      { files: [{ original_path: 'C:\\p\\x.txt', new_name: 'doc_01.txt' }, { original_path: 'C:\\p\\y.md', new_name: 'doc_02.md' }] },
    ])
    expect(view.find('.message.success').text()).toBe('成功重命名 2 个文件')
    expect(view.find('.preview').exists()).toBe(false)
  })

  it('draws the preview rows in view of the scrolling area, in order, every row as it is scrolled to', async () => {
    const count = 200
    const paths = Array.from({ length: count }, (_, i) => `C:\\photos\\IMG_${i}.jpg`)
    const bridge = installBridge({ 'plugin:dialog|open': () => paths, rename_files: () => null })
    // The content area as the shell has it: 600px high, scrolling; the
    // preview's rows start 500px below the top of what it scrolls.
    const area = document.body.appendChild(document.createElement('div'))
    area.style.overflowY = 'scroll'
    const view = mount(BatchRenamer, { attachTo: area })
    await button(view, '选择文件').trigger('click')
    await flushPromises()
    const list = view.find('.preview-body').element
    let scrolled = 0
    area.getBoundingClientRect = () => ({ top: 0, bottom: 600 })
    list.getBoundingClientRect = () => ({ top: 500 - scrolled })
    await view.find('input[type=text]').setValue('p_')
    // The list keeps the height of all its rows.
    const rowHeight = parseFloat(list.style.height) / count
    expect(rowHeight).toBeGreaterThan(0)
    const seen = new Map()
    for (scrolled = 0; scrolled < 500 + count * rowHeight; scrolled += 550) {
      area.dispatchEvent(new Event('scroll'))
      await nextTick()
      const drawn = view.findAll('.preview-body .preview-row').map((r) => [parseFloat(r.element.style.top) / rowHeight, r.text()])
      const indices = drawn.map(([i]) => i)
      // Only a few screens' worth are drawn, in order, covering what is in view.
      expect(drawn.length).toBeLessThan(60)
      expect(indices).toEqual([...indices].sort((a, b) => a - b))
      const inView = [Math.max(0, Math.floor((scrolled - 500) / rowHeight)), Math.min(count, Math.ceil((scrolled + 100) / rowHeight))]
      for (let i = inView[0]; i < inView[1]; i++) expect(indices).toContain(i)
      for (const [i, text] of drawn) seen.set(i, text)
    }
    expect(seen.size).toBe(count)
    for (const [i, text] of seen) expect(text).toBe(`IMG_${i}.jpgp_IMG_${i}.jpg`)
    // The rename sends every row, not only the drawn ones.
    await button(view, '开始重命名').trigger('click')
    await flushPromises()
    const sent = calls(bridge, 'rename_files')[0].files
    expect(sent).toHaveLength(count)
    expect(sent[count - 1]).toEqual({ original_path: paths[count - 1], new_name: `p_IMG_${count - 1}.jpg` })
    view.unmount()
    area.remove()
  }, 20000)
})

describe('file analyzer', () => {
  it('drops an answer that arrives after another pick', async () => {
    const slow = deferred()
    const picks = ['/first.bin', '/second.png']
    installBridge({
      'plugin:dialog|open': () => picks.shift(),
      analyze_file: ({ filePath }) =>
        filePath === '/first.bin' ? slow.promise : { size: 1536, mime_type: 'image/png', is_hidden: null },
    })
    const view = mount(FileAnalyzer)
    await button(view, '选择文件').trigger('click')
    await flushPromises()
    expect(view.text()).toContain('正在分析文件...')
    await button(view, '选择文件').trigger('click')
    await flushPromises()
    slow.resolve({ size: 1, mime_type: 'text/plain' })
    await flushPromises()
    const panel = view.find('.result-panel')
    expect(panel.find('.file-name').text()).toBe('second.png')
    expect(panel.text()).toContain('1.5 KB')
    expect(panel.text()).toContain('隐藏:否')
    expect(panel.text()).not.toContain('只读:')
  })
})

describe('settings', () => {
  const record = { minimize_to_tray: false, auto_launch: false, close_action: null, global_shortcut: null, proxy: null }

  it('registers a captured shortcut and saves it even when the registration fails', async () => {
    vi.useFakeTimers()
    const bridge = installBridge({
      get_app_settings: () => record,
      check_auto_start: () => true,
      register_global_shortcut: () => {
        throw 'already registered'
      },
      save_app_settings: () => null,
    })
    const view = mount(Settings)
    await flushPromises()
    const box = view.find('.shortcut-box')
    expect(box.element.value).toBe('Alt+Space')
    expect(view.find('.toggle').classes()).toContain('on')
    await box.trigger('keydown', { key: 'k' })
    expect(calls(bridge, 'register_global_shortcut')).toHaveLength(0)
    await box.trigger('keydown', { key: 'K', ctrlKey: true, shiftKey: true })
    await flushPromises()
    expect(calls(bridge, 'register_global_shortcut')).toEqual([{ shortcut: 'Ctrl+Shift+K' }])
    expect(calls(bridge, 'save_app_settings')).toEqual([
      {
        settings: {
          auto_launch: true,
          check_update_on_start: true,
          global_shortcut: 'Ctrl+Shift+K',
          close_action: 'minimize',
          proxy: '',
        },
      },
    ])
    const status = view.find('.shortcut-status')
    expect([status.text(), status.classes()]).toEqual(['注册失败: already registered', ['shortcut-status', 'error']])
    await vi.advanceTimersByTimeAsync(5000)
    expect(view.find('.shortcut-status').exists()).toBe(false)
  })

  it('rolls a failed auto-start change back and saves nothing', async () => {
    const bridge = installBridge({
      get_app_settings: () => record,
      check_auto_start: () => false,
      set_auto_start: () => {
        throw 'denied'
      },
      save_app_settings: () => null,
    })
    const view = mount(Settings)
    await flushPromises()
    await view.find('.toggle').trigger('click')
    await flushPromises()
    expect(view.find('.toggle').classes()).not.toContain('on')
    expect(calls(bridge, 'set_auto_start')).toEqual([{ enabled: true }])
    expect(calls(bridge, 'save_app_settings')).toHaveLength(0)
  })

  it('tests a proxy only after saving it', async () => {
    const bridge = installBridge({
      get_app_settings: () => record,
      check_auto_start: () => false,
      save_app_settings: () => null,
      check_for_updates: () => {
        throw 'proxy refused'
      },
    })
    const view = mount(Settings)
    await flushPromises()
    await button(view, '测试代理').trigger('click')
    expect(view.find('.proxy-status').text()).toBe('请先输入代理地址')
    expect(calls(bridge, 'save_app_settings')).toHaveLength(0)
    await view.find('.proxy-box').setValue('http://127.0.0.1:8888')
    await button(view, '测试代理').trigger('click')
    await flushPromises()
    const order = bridge.mock.calls.map(([c]) => c).filter((c) => c === 'save_app_settings' || c === 'check_for_updates')
    expect(order).toEqual(['save_app_settings', 'check_for_updates'])
    expect(calls(bridge, 'save_app_settings')[0].settings.proxy).toBe('http://127.0.0.1:8888')
    expect(calls(bridge, 'check_for_updates')).toEqual([{ testProxy: 'http://127.0.0.1:8888' }])
    expect(view.find('.proxy-status').text()).toBe('代理测试失败：proxy refused')
  })
})

describe('about', () => {
  it('opens the stored section once and removes the key', async () => {
    installBridge({ get_system_info: () => ({ os: 'linux', app_version: '0.1.3' }), check_for_updates: () => ({ hasUpdate: false, currentVersion: '0.1.3', latestVersion: '0.1.3' }) })
    localStorage.setItem('aboutActiveSection', 'update')
    const view = mount(About)
    await flushPromises()
    expect(view.find('.update-section').exists()).toBe(true)
    expect(view.text()).toContain('您的应用已是最新版本')
    expect(view.text()).toContain('版本 0.1.3')
    expect(localStorage.getItem('aboutActiveSection')).toBeNull()
    const again = mount(About)
    await flushPromises()
    expect(again.find('.update-section').exists()).toBe(false)
    expect(again.text()).toContain('开发者')
  })

  it('shows release notes as text, never as markup', async () => {
    installBridge({
      check_for_updates: () => ({
        hasUpdate: true,
        currentVersion: '0.1.2',
        latestVersion: '0.2.0',
        releaseNotes: '<script>alert(1)</script><b>x</b>',
      }),
    })
    const view = mount(UpdateChecker)
    await flushPromises()
    const notes = view.find('.notes-text')
    expect(notes.text()).toBe('<script>alert(1)</script><b>x</b>')
    expect(notes.element.children).toHaveLength(0)
    expect(button(view, '下载更新')).toBeUndefined()
    expect(view.find('a').exists()).toBe(false)
  })
})

describe('feedback form', () => {
  it('sends the form, empties title and description, and keeps the success box beside a later refusal', async () => {
    const bridge = installBridge({
      get_system_info: () => ({ os: 'linux x86_64 linux', app_version: '0.1.2' }),
      submit_feedback: () => null,
    })
    const view = mount(FeedbackForm)
    await flushPromises()
    expect(view.find('.system-info').text()).toContain('linux x86_64 linux')
    await view.find('#feedback-title').setValue(' Crash ')
    await view.find('#feedback-description').setValue('steps')
    await view.find('input[value=feature]').setValue(true)
    await view.find('input[type=checkbox]').setValue(false)
    expect(view.find('.system-info').exists()).toBe(false)
    await button(view, '提交反馈').trigger('click')
    await flushPromises()
    expect(calls(bridge, 'submit_feedback')).toEqual([
      { feedbackType: 'feature', title: ' Crash ', description: 'steps', email: '', includeSystemInfo: false },
    ])
    expect(view.find('#feedback-title').element.value).toBe('')
    expect(view.find('#feedback-description').element.value).toBe('')
    await button(view, '提交反馈').trigger('click')
    expect(view.find('.box.success').text()).toBe('感谢您的反馈！我们会尽快处理。')
    expect(view.find('.box.error').text()).toBe('请输入标题')
    expect(calls(bridge, 'submit_feedback')).toHaveLength(1)
  })
})

describe('shell', () => {
  async function mountShell(bridgeHandlers = {}) {
    installBridge({ check_for_updates: () => ({ hasUpdate: false }), ...bridgeHandlers })
    const router = makeRouter(createMemoryHistory())
    router.push('/')
    await router.isReady()
    const view = mount(App, { global: { plugins: [router] }, attachTo: document.body })
    return { view, router }
  }

  it('starts without transitions until the start route has been drawn', async () => {
    installBridge({ check_for_updates: () => ({ hasUpdate: false }) })
    const router = makeRouter(createMemoryHistory())
    const root = document.createElement('div')
    const target = root.appendChild(document.createElement('div'))
    document.body.appendChild(root)
    // Whether transitions were off when the start route's link first showed
    // as current.
    let quietAtFirstMark = null
    const observer = new MutationObserver(() => {
      if (quietAtFirstMark === null && target.querySelector('.icon-sidebar .current')) {
        quietAtFirstMark = root.classList.contains('starting')
      }
    })
    observer.observe(target, { childList: true, subtree: true, attributes: true })
    // As the page starts: mounted at once, the first route resolving after.
    const app = createApp(App).use(router)
    const started = startQuietly(root, router)
    app.mount(target)
    await started
    await router.isReady()
    await flushPromises()
    observer.disconnect()
    expect(quietAtFirstMark).toBe(true)
    expect(root.classList).not.toContain('starting')
    app.unmount()
    root.remove()
  })

  it('marks only the current route and toggles the panel with its tooltips', async () => {
    const { view, router } = await mountShell()
    const current = () => view.findAll('.icon-sidebar .current').map((l) => l.attributes('aria-label'))
    expect(current()).toEqual(['首页'])
    expect(view.findAll('.tooltip')).toHaveLength(8)
    await view.find('.toggle').trigger('click')
    expect(view.find('.content').classes()).toContain('shifted')
    expect(view.findAll('.tooltip')).toHaveLength(0)
    await view.find('.toggle').trigger('click')
    expect(view.find('.content').classes()).not.toContain('shifted')
    await router.push('/file-tools/batch-renamer')
    expect(current()).toEqual([])
    await router.push('/file-tools')
    expect(current()).toEqual(['文件工具'])
    view.unmount()
  })

  it('closes the donation dialog on the overlay and the close button, not on a click inside', async () => {
    const { view } = await mountShell()
    await view.find('.support-button').trigger('click')
    await view.find('.support-dialog').trigger('click')
    expect(view.find('.support-dialog').exists()).toBe(true)
    await view.find('.support-overlay').trigger('click')
    expect(view.find('.support-dialog').exists()).toBe(false)
    await view.find('.support-button').trigger('click')
    await view.find('.dialog-close').trigger('click')
    expect(view.find('.support-dialog').exists()).toBe(false)
    view.unmount()
  })

  it('shows the update card after 3 s only for an update, and "查看详情" opens About on the update section', async () => {
    vi.useFakeTimers()
    const { view, router } = await mountShell({
      check_for_updates: () => ({ hasUpdate: true, currentVersion: '0.1.2', latestVersion: '0.2.0' }),
      get_system_info: () => ({ os: 'linux', app_version: '0.1.2' }),
    })
    await vi.advanceTimersByTimeAsync(2999)
    expect(view.find('.update-notification').exists()).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    const card = view.find('.update-notification')
    expect(card.exists()).toBe(true)
    expect(card.text()).not.toContain('下载更新')
    await button(view, '查看详情').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/about')
    expect(view.find('.update-section').exists()).toBe(true)
    expect(localStorage.getItem('aboutActiveSection')).toBeNull()
    view.unmount()
  })

  it('shows a window button hovered only while the pointer is on it, not after the window lost the focus or was hidden', async () => {
    const { view } = await mountShell()
    const hovered = (css) => view.find(css).classes().includes('hovered')
    const hidden = (state) => Object.defineProperty(document, 'visibilityState', { value: state, configurable: true })
    for (const [css, away] of [
      ['.control-button.close', () => window.dispatchEvent(new Event('blur'))],
      ['.control-button.minimize', () => {
        hidden('hidden')
        document.dispatchEvent(new Event('visibilitychange'))
      }],
    ]) {
      await view.find(css).trigger('pointerenter')
      expect(hovered(css)).toBe(true)
      away()
      await nextTick()
      expect(hovered(css)).toBe(false)
      hidden('visible')
      // The engine may still count the pointer as inside: its next move there counts.
      await view.find(css).trigger('pointermove')
      expect(hovered(css)).toBe(true)
      await view.find(css).trigger('pointerleave')
      expect(hovered(css)).toBe(false)
    }
    delete document.visibilityState
    view.unmount()
  })

  it('keeps a window button working after its call failed', async () => {
    let calls = 0
    const { view } = await mountShell({
      minimize_window: () => {
        calls += 1
        if (calls === 1) throw 'no window'
        return null
      },
    })
    const minimize = view.find('.control-button.minimize')
    await minimize.trigger('click')
    await flushPromises()
    expect(console.error).toHaveBeenCalledWith('Failed to minimize window:', 'no window')
    // The failure was handled: the shell is still there and the next press asks again.
    await minimize.trigger('click')
    await flushPromises()
    expect(calls).toBe(2)
    expect(console.error).toHaveBeenCalledTimes(1)
    expect(view.find('.title-bar').exists()).toBe(true)
    view.unmount()
  })
})
