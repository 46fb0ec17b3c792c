# Run by `cmake --install`, after cmake/desktop_entry.cmake's rules have set
# quillfen_entry_template and quillfen_entry_folder: writes the desktop entry
# for the prefix being installed to (in a file of its own in that folder, so
# that two installs at once do not share one) and installs it. Exec names the
# program as it will be found once installed: under the prefix, without
# DESTDIR (which only stages the files, for a package).
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(program "${prefix}/bin/quillfen-toolbox")
# A value holds one line, and a launcher looks up the program named first on
# the Exec line before it expands field codes, so "%%" cannot stand in its name.
if(program MATCHES "[%\n\r\t]")
  message(FATAL_ERROR "the desktop entry cannot name ${program}: its path holds % or a control character")
endif()
# An argument with a reserved character is quoted, and inside the quotes ",
# `, $ and \ take a backslash; then the value as a whole doubles backslashes.
set(exec "${program}")
if(program MATCHES [=[[ "'\<>~|&;$*?#()`]]=])
  string(REGEX REPLACE [=[(["`$\])]=] [=[\\\1]=] exec "${program}")
  string(REPLACE [=[\]=] [=[\\]=] exec "\"${exec}\"")
endif()
set(quillfen_exec "${exec}")
file(READ "${quillfen_entry_template}" text)
string(CONFIGURE "${text}" text @ONLY)
string(RANDOM LENGTH 12 unique)
set(written "${quillfen_entry_folder}/entry-${unique}.desktop")
file(WRITE "${written}" "${text}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${written}"
  RENAME com.quillfen.toolbox.desktop)
file(REMOVE "${written}")
