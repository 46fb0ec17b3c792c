import { webAddress } from './links.js'

export const FEEDBACK_TYPES = [
  { value: 'bug', label: 'Bug 报告' },
  { value: 'feature', label: '功能建议' },
  { value: 'question', label: '使用问题' },
]

/**
 * The new-issue page of the installation's repository, which the web-view
 * layer sets beside the bridge at document start; null when it names none.
 */
export function issuePage(installation = globalThis.__installation) {
  const repository = webAddress(installation?.repository)
  return repository === null ? null : repository.replace(/\/+$/, '') + '/issues/new'
}

/** The form's own refusal, or '' when the form may be sent. */
export function feedbackRefusal(title, description) {
  if (title.trim() === '') return '请输入标题'
  if (description.trim() === '') return '请输入详细描述'
  return ''
}

/** The argument object of `submit_feedback`: texts as typed, e-mail never null. */
export function feedbackArgs(form) {
  return {
    feedbackType: form.type,
    title: form.title,
    description: form.description,
    email: form.email ?? '',
    includeSystemInfo: form.includeSystemInfo,
  }
}
