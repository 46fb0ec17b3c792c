// Mounts `app` on `target` once `router` has resolved its first route, so
// the first frame is the start view as it stays. Mounted earlier, the page
// would draw the shell with no current link (and an empty content column)
// and then animate the link's mark in, a few hundred milliseconds of start
// for nothing. A first navigation that fails still mounts the shell, never
// leaving the window blank. Answers the mounted root component.
export function mountWhenRouted(app, router, target) {
  const mount = () => app.mount(target)
  return router.isReady().then(mount, mount)
}
