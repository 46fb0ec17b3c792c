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

export function saveOptions(filter) {
  return { filters: [filter] }
}
