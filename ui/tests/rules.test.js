import { describe, expect, it } from 'vitest'
import { fileName, sortPaths } from '../src/lib/paths.js'
import { newName } from '../src/lib/rename.js'
import { sizeText, typeIcon, detailGroups } from '../src/lib/analyze.js'
import { chunkSize } from '../src/lib/split.js'
import { shortcutFromKey } from '../src/lib/shortcut.js'
import { proxyStatusLook, shortcutStatusLook } from '../src/lib/status.js'
import { feedbackArgs, feedbackRefusal, issuePage } from '../src/lib/feedback.js'
import { settingsObject, valuesFromRecord } from '../src/lib/settings.js'
import { webAddress } from '../src/lib/links.js'

describe('file name display', () => {
  it.each([
    ['C:\\data\\report.txt', 'report.txt'],
    ['/home/u/report.txt', 'report.txt'],
    ['C:\\mixed/dir\\a.b', 'a.b'],
    ['D:/x\\y/z.part', 'z.part'],
    ['plain.txt', 'plain.txt'],
  ])('%s → %s', (path, name) => expect(fileName(path)).toBe(name))

  it('sorts chunk paths by code units', () => {
    expect(sortPaths(['d/a_003.part', 'd/a_001.part', 'd/a_002.part', 'd/a_001.part.x', 'd/B.part'])).toEqual([
      'd/B.part',
      'd/a_001.part',
      'd/a_001.part.x',
      'd/a_002.part',
      'd/a_003.part',
    ])
  })
})

describe('renamer new names', () => {
  const base = { mode: 'prefix', affix: '', find: '', replacement: '', start: 1, pad: true }
  it.each([
    ['C:\\d\\report.final.txt', 0, { mode: 'prefix', affix: 'a_' }, 'a_report.final.txt'],
    ['/d/report.final.txt', 0, { mode: 'suffix', affix: '_v2' }, 'report.final_v2.txt'],
    ['README', 0, { mode: 'suffix', affix: '_old' }, 'README_old'],
    ['.env', 0, { mode: 'prefix', affix: 'x' }, 'x.env'],
    ['.env', 0, { mode: 'numbered', affix: '', start: 1 }, '01.env'],
    ['notes.', 0, { mode: 'suffix', affix: '_1' }, 'notes_1.'],
    ['a.jpg', 2, { mode: 'numbered', start: 1, pad: true }, '03.jpg'],
    ['a.jpg', 2, { mode: 'numbered', start: 1, pad: false }, '3.jpg'],
    ['a.jpg', 1, { mode: 'numbered', start: 9, pad: true }, '10.jpg'],
    ['a.jpg', 0, { mode: 'numbered', start: 100, pad: true }, '100.jpg'],
    ['a.jpg', 2, { mode: 'numbered', affix: 'img_', start: '', pad: true }, 'img_02.jpg'],
    ['a.jpg', 2, { mode: 'numbered', start: '', pad: false }, '2.jpg'],
    ['banana.aac', 0, { mode: 'replace', find: 'a', replacement: '' }, 'bnn.aac'],
    ['cost.txt', 0, { mode: 'replace', find: 'o', replacement: '[$&$$]' }, 'c[o$]st.txt'],
    ['x1.txt', 0, { mode: 'replace', find: '1', replacement: '$1' }, 'x$1.txt'],
    ['abc.txt', 0, { mode: 'replace', find: '', replacement: '-' }, 'abc.txt'],
    ['img12x3.png', 0, { mode: 'regex', find: '(\\d+)', replacement: '[$1]' }, 'img[12]x[3].png'],
    ['img12x3.png', 0, { mode: 'regex', find: '[', replacement: '-' }, 'img12x3.png'],
    ['abc', 0, { mode: 'regex', find: '', replacement: '-' }, '-a-b-c-'],
    ['abc', 0, { mode: 'regex', find: '', replacement: '' }, 'abc'],
    ['ABC.txt', 0, { mode: 'regex', find: 'b', replacement: 'x' }, 'ABC.txt'],
    ['a-b.txt', 0, { mode: 'regex', find: '(?<l>\\w)-(?<r>\\w)', replacement: '$<r>$<l>' }, 'ba.txt'],
  ])('%s at %i with %o → %s', (path, index, options, expected) => {
    expect(newName(path, index, { ...base, ...options })).toBe(expected)
  })
})

describe('analyzer size text', () => {
  it.each([
    [0, '0 Bytes'],
    [1, '1 Bytes'],
    [1023, '1023 Bytes'],
    [1024, '1 KB'],
    [1152, '1.13 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024 KB'],
    [1048576, '1 MB'],
    [123456789, '117.74 MB'],
    [1024 ** 6, '1024 PB'],
  ])('%i → %s', (size, text) => expect(sizeText(size)).toBe(text))
})

describe('analyzer type icon', () => {
  it.each([
    ['image/png', '🖼\uFE0F'],
    ['video/mp4', '🎬'],
    ['audio/mpeg', '🎵'],
    ['text/plain', '📝'],
    ['application/pdf', '📑'],
    ['image/pdf-like', '🖼\uFE0F'],
    ['application/zip', '🗜\uFE0F'],
    ['application/x-7z-compressed', '🗜\uFE0F'],
    ['application/vnd.ms-excel', '📊'],
    ['application/vnd.oasis.opendocument.spreadsheet', '📊'],
    ['application/msword', '📄'],
    ['application/vnd.openxmlformats-officedocument.presentationml.presentation', '📄'],
    ['application/vnd.ms-presentation', '📽\uFE0F'],
    ['application/octet-stream', '📄'],
    [null, '📄'],
  ])('%s → %s', (type, icon) => expect(typeIcon(type)).toBe(icon))

  it('shows only the set rows of a group, and a missing width as nothing', () => {
    expect(detailGroups('video/mp4', { height: 720, duration: 0, frame_rate: 25 })).toEqual([
      [
        { label: '分辨率:', value: ' x 720 像素' },
        { label: '帧率:', value: '25 FPS' },
      ],
    ])
    expect(detailGroups('application/octet-stream', { width: 1 })).toEqual([])
  })
})

describe('chunk size', () => {
  it.each([
    [1024, 'MB', 1073741824],
    [1, 'KB', 1024],
    [2, 'GB', 2147483648],
    [1.5, 'MB', 1572864],
    ['', 'GB', 0],
    [0, 'KB', 0],
    [-1, 'KB', -1024],
  ])('%s %s → %i', (size, unit, bytes) => expect(chunkSize(size, unit)).toBe(bytes))
})

describe('shortcut capture', () => {
  const press = (key, mods = {}) => shortcutFromKey({ key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods })
  it.each([
    ['k', { ctrlKey: true }, 'Ctrl+K'],
    ['K', { ctrlKey: true, shiftKey: true }, 'Ctrl+Shift+K'],
    [' ', { altKey: true }, 'Alt+Space'],
    ['ArrowUp', { ctrlKey: true }, 'Ctrl+Up'],
    ['F5', { ctrlKey: true }, 'Ctrl+F5'],
    ['s', { metaKey: true, altKey: true }, 'Alt+Meta+S'],
    ['!', { shiftKey: true }, 'Shift+!'],
    ['k', {}, null],
    ['Control', { ctrlKey: true }, null],
    ['Shift', { shiftKey: true }, null],
  ])('%j with %o → %s', (key, mods, text) => expect(press(key, mods)).toBe(text))
})

describe('status looks', () => {
  it.each([
    ['快捷键注册成功', 'success', 'success'],
    ['注册失败: taken', 'error', 'error'],
    ['正在注册快捷键...', 'info', 'error'],
    ['请先输入代理地址', 'info', 'error'],
    ['代理连接测试成功！可以正常访问GitHub。', 'success', 'success'],
  ])('%s → shortcut %s, proxy %s', (text, shortcut, proxy) => {
    expect(shortcutStatusLook(text)).toBe(shortcut)
    expect(proxyStatusLook(text)).toBe(proxy)
  })
})

describe('feedback checks', () => {
  it.each([
    ['', 'd', '请输入标题'],
    ['  \t', 'd', '请输入标题'],
    ['t', ' \n ', '请输入详细描述'],
    ['', '', '请输入标题'],
    [' t ', ' d ', ''],
  ])('title %j, description %j → %j', (title, description, refusal) => {
    expect(feedbackRefusal(title, description)).toBe(refusal)
  })

  it('sends the texts as typed and an empty e-mail as the empty text', () => {
    expect(feedbackArgs({ type: 'bug', title: ' t ', description: 'd', email: '', includeSystemInfo: false })).toEqual({
      feedbackType: 'bug',
      title: ' t ',
      description: 'd',
      email: '',
      includeSystemInfo: false,
    })
  })
})

describe('settings record', () => {
  const start = { autoStart: false, checkUpdates: true, shortcut: 'Alt+Space', closeAction: 'minimize', proxy: '' }
  it('fills missing, null and empty values with the defaults', () => {
    expect(valuesFromRecord({ auto_launch: null, global_shortcut: '', close_action: null, proxy: null }, start)).toEqual(start)
    expect(valuesFromRecord({ auto_launch: true, check_update_on_start: false, global_shortcut: 'Ctrl+K', close_action: 'close', proxy: 'http://p:1' }, start)).toEqual({
      autoStart: true,
      checkUpdates: false,
      shortcut: 'Ctrl+K',
      closeAction: 'close',
      proxy: 'http://p:1',
    })
  })

  it('sends the whole object in its key order, proxy never null', () => {
    const sent = settingsObject({ ...start, proxy: null })
    expect(Object.keys(sent)).toEqual(['auto_launch', 'check_update_on_start', 'global_shortcut', 'close_action', 'proxy'])
    expect(sent.proxy).toBe('')
  })
})

describe('download links', () => {
  it.each([
    ['https://example.org/a/setup.exe', 'https://example.org/a/setup.exe'],
    ['HTTP://example.org/x', 'HTTP://example.org/x'],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['https://', null],
    [undefined, null],
  ])('%s → %s', (address, link) => expect(webAddress(address)).toBe(link))
})

describe('issue page', () => {
  it.each([
    [{ repository: 'https://github.com/acme/toolbox-fork' }, 'https://github.com/acme/toolbox-fork/issues/new'],
    [{ repository: 'http://127.0.0.1:8123/acme/tool/' }, 'http://127.0.0.1:8123/acme/tool/issues/new'],
    [{ repository: 'javascript:alert(1)' }, null],
    [{ repository: null }, null],
    [undefined, null],
  ])('of %j is %j', (installation, page) => {
    expect(issuePage(installation)).toBe(page)
  })
})
