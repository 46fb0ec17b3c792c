// Files generated into public/ by the icon script. Kept as plain root paths
// (not imports) so the page builds before they exist and the names stay fixed.
export const APP_ICON = '/icon.ico'
