# The program in the desktop's menus and docks: its desktop entry, named after
# the application's identifier (which is also the window's class, so a dock
# groups the window under the entry), and its icons in the hicolor theme.
if(NOT TARGET quillfen-toolbox)
  return()
endif()
# The entry's Exec line names the installed program under the prefix given to
# `cmake --install` (which may differ from the configured one), so the entry
# is written when the files are installed.
install(CODE "set(quillfen_entry_template [[${CMAKE_SOURCE_DIR}/cmake/install/com.quillfen.toolbox.desktop.in]])
set(quillfen_entry_folder [[${CMAKE_BINARY_DIR}/install]])")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install/desktop_entry.cmake)
foreach(size_and_file 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png)
  string(REPLACE ":" ";" size_and_file ${size_and_file})
  list(GET size_and_file 0 size)
  list(GET size_and_file 1 icon)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${icon} DESTINATION share/icons/hicolor/${size}/apps
    RENAME com.quillfen.toolbox.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/icon.svg DESTINATION share/icons/hicolor/scalable/apps
  RENAME com.quillfen.toolbox.svg)
