// Paths come from the native dialogs as they are: "\" on Windows, "/" here.
// A path is shown by its file name, whichever separator it uses.
export function fileName(path) {
  const text = String(path)
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'))
  return cut < 0 ? text : text.slice(cut + 1)
}

/** A dialog answer as a list: null stays null, one path becomes a list of one. */
export function asPathList(answer) {
  if (answer === null || answer === undefined) return null
  return Array.isArray(answer) ? answer.slice() : [answer]
}

/** Plain text order, code unit by code unit, shorter first on a common start. */
export function sortPaths(paths) {
  return paths.slice().sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
}

/** `name` in the folder of `path`, written with the separator `path` uses. */
export function beside(path, name) {
  const text = String(path)
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'))
  return cut < 0 ? name : text.slice(0, cut + 1) + name
}

/**
 * The name of the file that a split cut into chunks, from one chunk's name
 * ('video.mp4_003.part' → 'video.mp4'); '' when the name is not a chunk's.
 */
export function chunkSource(path) {
  const match = /^(.+)_\d{3,}\.part$/.exec(fileName(path))
  return match ? match[1] : ''
}
