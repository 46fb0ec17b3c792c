# The Debian package (`make package`: scripts/make-package over CPack's DEB
# generator): what `cmake --install` installs, under /usr, with its run-time
# dependencies; the program stripped, its debug information in a -dbgsym
# package beside it.
if(NOT TARGET quillfen-toolbox)
  return()
endif()

# What a Debian package carries for its users: the copyright, and the
# changelog compressed as Debian's policy asks (gzip -9, no name or time in
# its header, so the same text gives the same file).
set(quillfen_doc_folder ${CMAKE_BINARY_DIR}/package-docs)
file(MAKE_DIRECTORY ${quillfen_doc_folder})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/install/changelog)
execute_process(COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/cmake/install/changelog
  OUTPUT_FILE ${quillfen_doc_folder}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/install/copyright ${quillfen_doc_folder}/changelog.gz
  DESTINATION share/doc/quillfen-toolbox)

set(CPACK_PACKAGE_NAME quillfen-toolbox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillfen developers")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://github.com/quillfen/quillfen-toolbox")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file toolbox: batch rename, zip, convert, split, merge, encrypt")
# The extended description, in lines short enough for a terminal.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "砚禾工具箱 (Quillfen Toolbox) puts everyday work on files in one window:"
  "renaming many files at once, making and extracting zip archives, converting"
  "pictures, audio, video and documents, splitting and merging large files, and"
  "encrypting them with a passphrase. It stays in the tray, and a global"
  "shortcut shows or hides its window.")
set(QUILLFEN_PACKAGE_MAINTAINER "Quillfen developers <quillfen-toolbox@users.noreply.github.com>" CACHE STRING
  "The Debian package's Maintainer field")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLFEN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quillfen-toolbox_0.1.2_amd64.deb

# The libraries' packages (WebKitGTK, GTK, libzip, libcurl, brotli, OpenSSL,
# libdeflate, ...) are found by dpkg-shlibdeps from what the program links;
# the programs it runs and the fonts its texts need are named here.
set(QUILLFEN_PACKAGE_TOOL_DEPENDS ffmpeg pandoc bubblewrap)
set(QUILLFEN_PACKAGE_FONT_DEPENDS fonts-noto-cjk)
# What the conversions need beside the tools above: the PDF engine pandoc
# runs to write PDF documents.
set(QUILLFEN_PACKAGE_CONVERSION_DEPENDS weasyprint)
set(quillfen_depends ${QUILLFEN_PACKAGE_TOOL_DEPENDS} ${QUILLFEN_PACKAGE_CONVERSION_DEPENDS}
  ${QUILLFEN_PACKAGE_FONT_DEPENDS})
list(JOIN quillfen_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

# Installed as `make install` installs, under /usr: DESTDIR stages the files,
# so the desktop entry's Exec names /usr/bin/quillfen-toolbox.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_GENERATOR DEB)
include(CPack)
