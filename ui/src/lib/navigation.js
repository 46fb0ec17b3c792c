// The navigation entries of the icon bar and the text panel.
export const MAIN_LINKS = [
  { label: '首页', icon: 'home', to: '/' },
  { label: '文件工具', icon: 'folder', to: '/file-tools' },
  { label: '图像工具', icon: 'image', to: '/image-tools' },
  { label: '文本工具', icon: 'document', to: '/text-tools' },
  { label: '系统工具', icon: 'gear', to: '/system-tools' },
  { label: '其它工具', icon: 'frame', to: '/wallpaper' },
]

export const BOTTOM_LINKS = [
  { label: '设置', icon: 'gear', to: '/settings' },
  { label: '关于', icon: 'info', to: '/about' },
]
