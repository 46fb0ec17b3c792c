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
