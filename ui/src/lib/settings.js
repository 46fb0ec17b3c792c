export const DEFAULT_SHORTCUT = 'Alt+Space'

/** The view's values from the backend's settings record. */
export function valuesFromRecord(record, current) {
  const values = { ...current }
  if (record && typeof record === 'object') {
    values.autoStart = record.auto_launch ?? false
    values.checkUpdates = record.check_update_on_start !== false
    values.shortcut = record.global_shortcut || DEFAULT_SHORTCUT
    values.closeAction = record.close_action || 'minimize'
    values.proxy = record.proxy ?? ''
  }
  return values
}

/** The whole settings object sent on every save, keys in this order. */
export function settingsObject(values) {
  return {
    auto_launch: values.autoStart,
    check_update_on_start: values.checkUpdates,
    global_shortcut: values.shortcut,
    close_action: values.closeAction,
    proxy: values.proxy || '',
  }
}
