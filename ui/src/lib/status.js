// The look of a status line follows the words in its text.

export function shortcutStatusLook(text) {
  if (text.includes('成功')) return 'success'
  if (text.includes('失败')) return 'error'
  return 'info'
}

export function proxyStatusLook(text) {
  return text.includes('成功') ? 'success' : 'error'
}
