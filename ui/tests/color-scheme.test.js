import { describe, expect, it } from 'vitest'
import { followColorScheme } from '../src/lib/colorScheme.js'

// A browser whose colour scheme is `dark` until told otherwise.
function browser(dark) {
  const listeners = []
  const media = {
    matches: dark,
    addEventListener: (type, listener) => type === 'change' && listeners.push(listener),
  }
  return {
    matchMedia: (query) => {
      expect(query).toBe('(prefers-color-scheme: dark)')
      return media
    },
    change(toDark) {
      media.matches = toDark
      listeners.forEach((listener) => listener())
    },
  }
}

describe('colour scheme', () => {
  it("follows the browser's preference where the program has said nothing", () => {
    const root = document.createElement('html')
    const b = browser(true)
    followColorScheme(root, b.matchMedia)
    expect(root.getAttribute('data-color-scheme')).toBe('dark')
    b.change(false)
    expect(root.getAttribute('data-color-scheme')).toBe('light')
    b.change(true)
    expect(root.getAttribute('data-color-scheme')).toBe('dark')
  })

  it('keeps what the program said, whatever the browser prefers', () => {
    const root = document.createElement('html')
    root.setAttribute('data-color-scheme', 'dark')
    const b = browser(false)
    followColorScheme(root, b.matchMedia)
    expect(root.getAttribute('data-color-scheme')).toBe('dark')
    b.change(true)
    root.setAttribute('data-color-scheme', 'light')  // the program, later
    b.change(false)
    b.change(true)
    expect(root.getAttribute('data-color-scheme')).toBe('light')
  })

  it('does nothing where the browser has no media queries', () => {
    const root = document.createElement('html')
    followColorScheme(root, undefined)
    expect(root.hasAttribute('data-color-scheme')).toBe(false)
  })
})
