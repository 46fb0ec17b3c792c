import { describe, expect, it } from 'vitest'
import { archiveSuggestion, mergeSuggestion, saveOptions, ALL_FILES } from '../src/lib/dialogs.js'

describe('save dialog suggestions', () => {
  it.each([
    [['/home/u/report.txt', '/tmp/b'], 'zip', '/home/u/report.txt.zip'],
    [['/home/u/photos'], 'tar', '/home/u/photos.tar'],
    [['C:\\data\\report.txt'], 'zip', 'C:\\data\\report.txt.zip'],
    [[], 'zip', ''],
  ])('archive for %j as %s', (files, format, expected) => {
    expect(archiveSuggestion(files, format)).toBe(expected)
  })

  it.each([
    [['/d/video.mp4_001.part', '/d/video.mp4_002.part'], '/d/video.mp4'],
    [['/d/a_b_1000.part'], '/d/a_b'],
    [['C:\\d\\x.bin_001.part'], 'C:\\d\\x.bin'],
    [['/d/notes.part'], ''],
    [['/d/_001.part'], ''],
    [[], ''],
  ])('merge of %j', (chunks, expected) => {
    expect(mergeSuggestion(chunks)).toBe(expected)
  })

  it('sends a suggestion only when there is one', () => {
    expect(saveOptions(ALL_FILES, '')).toEqual({ filters: [ALL_FILES] })
    expect(saveOptions(ALL_FILES, '/d/x')).toEqual({ filters: [ALL_FILES], defaultPath: '/d/x' })
  })
})
