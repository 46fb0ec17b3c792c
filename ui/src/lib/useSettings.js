import { reactive } from 'vue'
import { checkAutoStart, getAppSettings, saveAppSettings, setAutoStart } from './api.js'
import { settingsObject, valuesFromRecord } from './settings.js'

/**
 * The Settings view's values and the steps that load and store them. Every
 * change saves the whole settings object; failures reach only the console.
 */
export function useSettings() {
  const values = reactive({
    autoStart: false,
    checkUpdates: true,
    shortcut: 'Alt+Space',
    closeAction: 'minimize',
    proxy: '',
  })

  async function load() {
    try {
      const record = await getAppSettings()
      Object.assign(values, valuesFromRecord(record, values))
      values.autoStart = await checkAutoStart()
    } catch (err) {
      console.error('加载设置失败:', err)
    }
  }

  async function save() {
    try {
      await saveAppSettings(settingsObject(values))
    } catch (err) {
      console.error('保存设置失败:', err)
    }
  }

  async function toggleAutoStart() {
    values.autoStart = !values.autoStart
    try {
      await setAutoStart(values.autoStart)
    } catch (err) {
      console.error('设置开机启动失败:', err)
      values.autoStart = !values.autoStart
      return
    }
    await save()
  }

  function toggleCheckUpdates() {
    values.checkUpdates = !values.checkUpdates
    save()
  }

  function chooseCloseAction(action) {
    values.closeAction = action
    save()
  }

  return { values, load, save, toggleAutoStart, toggleCheckUpdates, chooseCloseAction }
}
