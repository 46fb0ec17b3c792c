// Download addresses arrive from the release list over the network. Only web
// addresses become links: anything else (a "javascript:" or "file:" address)
// would otherwise be handed to the engine or the desktop by a click.
export function webAddress(address) {
  if (typeof address !== 'string') return null
  return /^https?:\/\/\S+$/i.test(address) ? address : null
}
