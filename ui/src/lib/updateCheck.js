import { ref } from 'vue'
import { checkForUpdates } from './api.js'
import { webAddress } from './links.js'

/**
 * What the update card and the About view's checker hold of an answer of
 * `check_for_updates`. `fetchUpdate` replaces every value with the answer's
 * (one the answer leaves out becomes empty) and resolves with the answer;
 * a failed check rejects and leaves the values of an earlier answer.
 */
export function useUpdateInfo() {
  const hasUpdate = ref(false)
  const currentVersion = ref('')
  const latestVersion = ref('')
  const downloadUrl = ref('')
  const releaseNotes = ref('')

  async function fetchUpdate() {
    const info = await checkForUpdates()
    hasUpdate.value = info?.hasUpdate ?? false
    currentVersion.value = info?.currentVersion ?? ''
    latestVersion.value = info?.latestVersion ?? ''
    // Only web addresses become links (the address comes from the network).
    downloadUrl.value = webAddress(info?.downloadUrl) ?? ''
    releaseNotes.value = info?.releaseNotes ?? ''
    return info
  }

  return { hasUpdate, currentVersion, latestVersion, downloadUrl, releaseNotes, fetchUpdate }
}
