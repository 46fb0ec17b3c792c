// A line a view shows in answer to the user (a guard, an error, a result)
// can land below the visible part of its scroll area, and the button then
// seems to do nothing. `v-reveal` scrolls its element into view when it
// appears and whenever its bound value (the text) changes; "nearest" leaves
// a line that is already visible where it is.
function reveal(el) {
  if (typeof el.scrollIntoView === 'function') el.scrollIntoView({ block: 'nearest', inline: 'nearest' })
}

export const vReveal = {
  mounted: (el) => reveal(el),
  updated: (el, binding) => {
    if (binding.value !== binding.oldValue) reveal(el)
  },
}
