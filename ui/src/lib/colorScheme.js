// The page's dark values apply while the root's data-color-scheme says
// "dark". The program sets it before any of the page's scripts run and again
// whenever the desktop's scheme changes. Where it has not (the page in a
// browser), the browser's own preference decides, followed as it changes.
export function followColorScheme(root, matchMedia) {
  if (root.hasAttribute('data-color-scheme') || typeof matchMedia !== 'function') return
  const dark = matchMedia('(prefers-color-scheme: dark)')
  const follow = () => root.setAttribute('data-color-scheme', dark.matches ? 'dark' : 'light')
  follow()
  dark.addEventListener('change', follow)
}
