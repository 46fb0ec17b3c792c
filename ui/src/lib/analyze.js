// Presentation rules of the file analyzer's result panel.

const UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB', 'PB']

/** Size in powers of 1024, two decimals at most, an exact half rounding up. */
export function sizeText(size) {
  if (size === 0) return '0 Bytes'
  // Sizes of 1024^6 and more stay in PB rather than running off the list.
  const index = Math.max(0, Math.min(Math.floor(Math.log(size) / Math.log(1024)), UNITS.length - 1))
  const value = size / Math.pow(1024, index)
  // toFixed rounds the exact binary value; a tie goes to the larger neighbour.
  return parseFloat(value.toFixed(2)) + ' ' + UNITS[index]
}

/**
 * Milliseconds since the epoch as the engine's local date-and-time text. The
 * backend sends 0 for a time the file system does not record (a birth time on
 * many file systems): that is no date, and shows as unknown, not as 1970.
 */
export function dateText(ms) {
  if (ms === null || ms === undefined) return ''
  if (ms === 0) return '未知'
  return new Date(ms).toLocaleString()
}

const TYPE_ICONS = [
  [(t) => t.startsWith('image/'), '🖼️'],
  [(t) => t.startsWith('video/'), '🎬'],
  [(t) => t.startsWith('audio/'), '🎵'],
  [(t) => t.startsWith('text/'), '📝'],
  [(t) => t.includes('pdf'), '📑'],
  [(t) => t.includes('zip') || t.includes('compressed'), '🗜️'],
  [(t) => t.includes('excel') || t.includes('spreadsheet'), '📊'],
  [(t) => t.includes('word') || t.includes('document'), '📄'],
  [(t) => t.includes('presentation'), '📽️'],
]

/** The header icon; the first matching test wins. */
export function typeIcon(mimeType) {
  const text = mimeType ?? ''
  for (const [test, icon] of TYPE_ICONS) if (test(text)) return icon
  return '📄'
}

/** "Set" for the optional rows: present and neither 0, false nor empty. */
export function isSet(value) {
  return Boolean(value)
}

/** A value inside a composed text: missing or null shows as nothing. */
export function shown(value) {
  return value === null || value === undefined ? '' : String(value)
}

export const ATTRIBUTE_ROWS = [
  { key: 'is_readonly', label: '只读:' },
  { key: 'is_hidden', label: '隐藏:' },
  { key: 'is_system', label: '系统文件:' },
]

/** The detail groups whose media-type test holds, each with its rows that show. */
export function detailGroups(mimeType, info) {
  const type = mimeType ?? ''
  const size = () => `${shown(info.width)} x ${shown(info.height)} 像素`
  const groups = []
  const optional = (label, value, text = () => shown(value)) =>
    isSet(value) ? [{ label, value: text() }] : []

  if (type.startsWith('image/')) {
    groups.push([
      { label: '尺寸:', value: size() },
      ...optional('色彩空间:', info.color_space),
      ...optional('位深度:', info.bit_depth, () => `${info.bit_depth} 位`),
    ])
  }
  if (type.startsWith('video/')) {
    groups.push([
      { label: '分辨率:', value: size() },
      ...optional('时长:', info.duration),
      ...optional('帧率:', info.frame_rate, () => `${info.frame_rate} FPS`),
      ...optional('编码:', info.codec),
    ])
  }
  if (type.startsWith('audio/')) {
    groups.push([
      ...optional('时长:', info.duration),
      ...optional('比特率:', info.bit_rate, () => `${info.bit_rate} kbps`),
      ...optional('采样率:', info.sample_rate, () => `${info.sample_rate} Hz`),
      ...optional('声道:', info.channels),
    ])
  }
  if (type.includes('pdf') || type.includes('document')) {
    groups.push([
      ...optional('页数:', info.page_count),
      ...optional('作者:', info.author),
      ...optional('标题:', info.title),
    ])
  }
  return groups
}

export function hashRows(hashes) {
  return [
    { label: 'MD5:', value: hashes.md5 },
    { label: 'SHA-1:', value: hashes.sha1 },
    { label: 'SHA-256:', value: hashes.sha256 },
  ].filter((row) => typeof row.value === 'string' && row.value !== '')
}
