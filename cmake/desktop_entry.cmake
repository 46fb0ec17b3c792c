# The program in the desktop's menus and docks: its desktop entry, named after
# the application's identifier (which is also the window's class, so a dock
# groups the window under the entry), its icons in the hicolor theme and its
# AppStream metadata.
if(NOT TARGET quillfen-toolbox)
  return()
endif()
# The entry's Exec line names the installed program under the prefix given to
# `cmake --install` (which may differ from the configured one), so the entry
# is written when the files are installed.
install(CODE "set(quillfen_entry_template [[${CMAKE_SOURCE_DIR}/cmake/install/com.quillfen.toolbox.desktop.in]])
set(quillfen_entry_folder [[${CMAKE_BINARY_DIR}/install]])")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install/desktop_entry.cmake)
# The hicolor sizes launchers, panels and title bars ask for (drawn by
# scripts/make-icons from icons/icon.svg), and the drawing itself.
set(QUILLFEN_ICON_SIZES 16 24 32 48 64 128 256)
foreach(size ${QUILLFEN_ICON_SIZES})
  set(icon ${size}x${size}.png)
  if(size EQUAL 256)
    set(icon 128x128@2x.png)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${icon} DESTINATION share/icons/hicolor/${size}x${size}/apps
    RENAME com.quillfen.toolbox.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/icon.svg DESTINATION share/icons/hicolor/scalable/apps
  RENAME com.quillfen.toolbox.svg)
# What software centres show of the program (AppStream).
install(FILES ${CMAKE_SOURCE_DIR}/cmake/install/com.quillfen.toolbox.metainfo.xml DESTINATION share/metainfo)
