import { describe, expect, it } from 'vitest'
import { dateText } from '../src/lib/analyze.js'

describe('analyzer dates', () => {
  it('shows a time the file system does not record as unknown', () => {
    expect(dateText(0)).toBe('未知')
  })
  it('shows a recorded time as the local date and time', () => {
    const ms = 1_500_000_000_456
    expect(dateText(ms)).toBe(new Date(ms).toLocaleString())
    expect(dateText(ms)).not.toBe('未知')
  })
})
