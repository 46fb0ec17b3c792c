import { beside, chunkSource, fileName } from './paths.js'

export { openDialog, saveDialog } from './api.js'

// Option objects of the native file dialogs. The dialog service takes them
// under the one key `options`; it answers null on cancel, a path, or a list
// of paths when `multiple` is set.

export const ALL_FILES = { name: '所有文件', extensions: ['*'] }
export const ARCHIVES = { name: '压缩文件', extensions: ['zip', '7z', 'tar', 'gz'] }
export const CHUNKS = { name: '文件片段', extensions: ['part'] }
export const ENCRYPTED = { name: '加密文件', extensions: ['enc'] }

export function pickFilesOptions(filter = ALL_FILES) {
  return { multiple: true, filters: [filter] }
}

export function pickOneOptions(filter = ALL_FILES) {
  return { multiple: false, filters: [filter] }
}

export function folderOptions(title) {
  return { directory: true, multiple: false, title }
}

/**
 * A save dialog with one filter. `suggested`, when given, is the path the
 * dialog opens with: its folder is shown and its name stands in the name box.
 */
export function saveOptions(filter, suggested = '') {
  return suggested ? { filters: [filter], defaultPath: suggested } : { filters: [filter] }
}

/** The archive suggested for `files`: the first one's name with the format's extension, beside it. */
export function archiveSuggestion(files, format) {
  return files.length === 0 ? '' : beside(files[0], fileName(files[0]) + '.' + format)
}

/**
 * The file suggested for merging `chunks`: the name they were split from,
 * beside the first of them; '' when that name cannot be told.
 */
export function mergeSuggestion(chunks) {
  if (chunks.length === 0) return ''
  const source = chunkSource(chunks[0])
  return source ? beside(chunks[0], source) : ''
}
