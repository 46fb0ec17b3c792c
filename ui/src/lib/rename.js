// Naming rules of the batch renamer. The page computes every new name; the
// backend only renames, so what the preview shows is exactly what is sent.
import { fileName } from './paths.js'

export const RENAME_MODES = [
  { value: 'prefix', label: '添加前缀' },
  { value: 'suffix', label: '添加后缀' },
  { value: 'replace', label: '替换文本' },
  { value: 'numbered', label: '序号命名' },
  { value: 'regex', label: '正则替换' },
]

/** Base and extension; the extension keeps its dot and is never changed. */
export function splitName(name) {
  const dot = name.lastIndexOf('.')
  if (dot < 0) return { base: name, extension: '' }
  return { base: name.slice(0, dot), extension: name.slice(dot) }
}

function numberText(start, index, pad) {
  // An emptied start box counts as no offset: the position alone numbers.
  const offset = start === '' || start === null || start === undefined ? 0 : Number(start)
  const text = String(offset + index)
  return pad ? text.padStart(2, '0') : text
}

// The rule of one set of options as a function of (base, index), made once
// for all the rows: a pattern is compiled once, not once a row.
function baseRule(options) {
  const { mode, affix = '', find = '', replacement = '', start = 1, pad = true } = options
  switch (mode) {
    case 'prefix':
      return (base) => affix + base
    case 'suffix':
      return (base) => base + affix
    case 'replace':
      // A string pattern still honours $$, $&, $` and $' in the replacement.
      return find === '' ? (base) => base : (base) => base.replaceAll(find, replacement)
    case 'numbered':
      return (base, index) => affix + numberText(start, index, pad)
    case 'regex': {
      let pattern
      try {
        pattern = new RegExp(find, 'g')
      } catch {
        return (base) => base
      }
      return (base) => base.replace(pattern, replacement)
    }
    default:
      return (base) => base
  }
}

/** The new name of the selected path at position `index` (from 0), as a function of (path, index). */
export function namer(options) {
  const rule = baseRule(options)
  return (path, index) => {
    const { base, extension } = splitName(fileName(path))
    return rule(base, index) + extension
  }
}

/** New name of the selected path at position `index` (from 0). */
export function newName(path, index, options) {
  return namer(options)(path, index)
}

/** The records sent to rename_files, one per selected path, in selection order. */
export function renameItems(paths, options) {
  const name = namer(options)
  return paths.map((path, index) => ({ original_path: path, new_name: name(path, index) }))
}
