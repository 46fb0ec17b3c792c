// No transition runs while the page starts. The first route resolves just
// after the page has mounted, so the current link's looks (its mark, colour
// and background) would animate in over the first few hundred milliseconds,
// and the start view would stand still only after them. `root` carries
// `starting` (under which the style sheet turns transitions off) until the
// frame after the first one drawn with that route, so that route's looks are
// computed without transitions; answers once it is removed.
export function startQuietly(root, router, nextFrame = (f) => requestAnimationFrame(f)) {
  root.classList.add('starting')
  return router
    .isReady()
    .catch(() => {})
    .then(() => new Promise((done) => nextFrame(() => nextFrame(done))))
    .then(() => root.classList.remove('starting'))
}
