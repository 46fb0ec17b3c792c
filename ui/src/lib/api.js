// Every backend command the page calls, one function each, so a command's
// name and its argument keys are written in exactly one place. Each returns
// the promise of `invoke`: the command's answer, or its error.
import { invoke } from './invoke.js'

// Window.
export const minimizeWindow = () => invoke('minimize_window', {})
export const closeWindow = () => invoke('close_window', {})

// Settings and desktop integration.
export const getAppSettings = () => invoke('get_app_settings', {})
export const saveAppSettings = (settings) => invoke('save_app_settings', { settings })
export const checkAutoStart = () => invoke('check_auto_start', {})
export const setAutoStart = (enabled) => invoke('set_auto_start', { enabled })
export const registerGlobalShortcut = (shortcut) => invoke('register_global_shortcut', { shortcut })
export const getSystemInfo = () => invoke('get_system_info', {})

// Update check and feedback.
// With `testProxy` the check is a test of that proxy: it fails, with the
// reason, where the proxy cannot be used, instead of going without it.
export const checkForUpdates = (testProxy) =>
  invoke('check_for_updates', testProxy === undefined ? {} : { testProxy })
export const submitFeedback = (args) => invoke('submit_feedback', args)

// File tools.
export const renameFiles = (files) => invoke('rename_files', { files })
export const compressFiles = (files, outputPath, format) => invoke('compress_files', { files, outputPath, format })
export const extractArchive = (archivePath, outputPath) => invoke('extract_archive', { archivePath, outputPath })
export const convertFiles = (files, targetFormat) => invoke('convert_files', { files, targetFormat })
export const splitFile = (filePath, outputDir, chunkSize) => invoke('split_file', { filePath, outputDir, chunkSize })
export const mergeFiles = (filePaths, outputPath) => invoke('merge_files', { filePaths, outputPath })
export const encryptFiles = (filePaths, outputDir, password, algorithm) =>
  invoke('encrypt_files', { filePaths, outputDir, password, algorithm })
export const decryptFiles = (filePaths, outputDir, password) =>
  invoke('decrypt_files', { filePaths, outputDir, password })
export const analyzeFile = (filePath) => invoke('analyze_file', { filePath })

// The framework's native dialogs.
export const openDialog = (options) => invoke('plugin:dialog|open', { options })
export const saveDialog = (options) => invoke('plugin:dialog|save', { options })
