// Stand-in for the native bridge, only for looking at the built page in a
// plain browser. Never part of the built page: preview.sh copies it beside a
// copy of dist/. With "?demo" in the address it also presses the view's
// first pick button, so a view is seen with a selection and its result.
;(function () {
  const answers = {
    get_system_info: { os: 'linux x86_64 linux', app_version: '0.1.2' },
    get_app_settings: {
      minimize_to_tray: false,
      auto_launch: false,
      close_action: 'minimize',
      global_shortcut: 'Alt+Space',
      proxy: null,
    },
    check_auto_start: false,
    check_for_updates: {
      hasUpdate: true,
      currentVersion: '0.1.2',
      latestVersion: '0.2.0',
      downloadUrl: 'https://example.invalid/setup.exe',
      releaseNotes: '修复若干问题\n<script>alert(1)</script> 显示为文字',
    },
    analyze_file: {
      size: 123456789,
      mime_type: 'image/png',
      created_time: 0,
      modified_time: 1700000000000,
      accessed_time: 1700000000000,
      is_readonly: false,
      is_hidden: null,
      is_system: false,
      specific_info: { width: 800, height: 600, color_space: 'RGB', bit_depth: 8 },
      hashes: { md5: 'd41d8cd98f00b204e9800998ecf8427e', sha1: 'da39a3ee5e6b4b0d3255bfef95601890afd80709', sha256: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855' },
    },
  }
  // The update card only when asked for, so it does not cover the views.
  if (!location.search.includes('update')) answers.check_for_updates.hasUpdate = false
  function dialog(options) {
    if (options.directory) return '/home/user/output'
    if (options.multiple) return ['/home/user/docs/report.final.txt', 'C:\\data\\photo_001.jpg', '/home/user/a_002.part']
    return '/home/user/docs/picture.png'
  }
  window.__bridge = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          if (cmd === 'plugin:dialog|open') return resolve(dialog(args.options))
          if (cmd === 'plugin:dialog|save') return resolve('/home/user/output/archive.zip')
          if (cmd in answers) return resolve(answers[cmd])
          if (cmd === 'split_file') return reject('分割大小必须大于0')
          resolve(null)
        }, 20)
      })
    },
  }
  // Headless screenshots catch transitions half-way; the still picture wants the end state.
  document.addEventListener('DOMContentLoaded', () => {
    const still = document.createElement('style')
    still.textContent = '*,*::before,*::after{transition:none!important;animation-duration:0s!important}'
    document.head.appendChild(still)
  })
  if (location.search.includes('feedback')) localStorage.setItem('aboutActiveSection', 'feedback')
  if (location.search.includes('checker')) localStorage.setItem('aboutActiveSection', 'update')
  // "?open" opens the navigation panel, "?support" the donation dialog.
  window.addEventListener('load', () =>
    setTimeout(() => {
      if (location.search.includes('open')) document.querySelector('.toggle')?.click()
      if (location.search.includes('support')) document.querySelector('.support-button')?.click()
    }, 300),
  )
  if (location.search.includes('demo')) {
    window.addEventListener('load', () =>
      setTimeout(() => {
        const pick = document.querySelector('.selection .action-button')
        if (pick) pick.click()
      }, 300),
    )
  }
})()
