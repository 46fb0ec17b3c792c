import { afterEach, describe, expect, it } from 'vitest'
import { errorText, invoke } from '../src/lib/invoke.js'

afterEach(() => {
  delete window.__bridge
})

describe('invoke', () => {
  it('passes the name and argument object and resolves with the answer', async () => {
    const seen = []
    window.__bridge = { invoke: (cmd, args) => (seen.push([cmd, args]), Promise.resolve({ os: 'x' })) }
    await expect(invoke('get_system_info')).resolves.toEqual({ os: 'x' })
    await expect(invoke('split_file', { chunkSize: 5 })).resolves.toEqual({ os: 'x' })
    expect(seen).toEqual([
      ['get_system_info', {}],
      ['split_file', { chunkSize: 5 }],
    ])
  })

  it('resolves null for commands without a result', async () => {
    window.__bridge = { invoke: () => Promise.resolve(null) }
    await expect(invoke('minimize_window', {})).resolves.toBeNull()
  })

  it.each([
    ['a rejected promise', () => Promise.reject('文件不存在: C:\\a.txt')],
    ['a synchronous throw', () => {
      throw '文件不存在: C:\\a.txt'
    }],
  ])('rejects with the error text on %s', async (_, bridgeInvoke) => {
    window.__bridge = { invoke: bridgeInvoke }
    const err = await invoke('rename_files', { files: [] }).catch((e) => e)
    expect(errorText(err)).toBe('文件不存在: C:\\a.txt')
  })

  it('rejects when no bridge was injected', async () => {
    await expect(invoke('get_system_info')).rejects.toMatch('get_system_info')
  })
})
