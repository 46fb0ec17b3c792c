# The desktop program: the page's build, its embedded asset table, the gtk
# platform and build/bin/quillfen-toolbox, with its desktop tests.
if(NOT QUILLFEN_DESKTOP OR QUILLFEN_SANITIZE)
  return()
endif()

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

# --- The page: npm ci when the lock file changed, vite build when any page
# file changed. Stamps in the build folder decide; a clean clone has none, so
# its first build always runs both.
set(UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(UI_NPM_STAMP ${CMAKE_BINARY_DIR}/stamps/ui-npm-ci.stamp)
set(UI_BUILD_STAMP ${CMAKE_BINARY_DIR}/stamps/ui-build.stamp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/stamps)
file(GLOB_RECURSE UI_INPUTS CONFIGURE_DEPENDS
  ${UI_DIR}/src/* ${UI_DIR}/public/*)
list(APPEND UI_INPUTS ${UI_DIR}/index.html ${UI_DIR}/vite.config.js ${UI_DIR}/package.json)
add_custom_command(OUTPUT ${UI_NPM_STAMP}
  COMMAND npm ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_NPM_STAMP}
  DEPENDS ${UI_DIR}/package.json ${UI_DIR}/package-lock.json
  WORKING_DIRECTORY ${UI_DIR}
  COMMENT "Installing the page's packages (npm ci)" VERBATIM)
add_custom_command(OUTPUT ${UI_BUILD_STAMP}
  COMMAND ${UI_DIR}/node_modules/.bin/vite build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_BUILD_STAMP}
  DEPENDS ${UI_NPM_STAMP} ${UI_INPUTS}
  WORKING_DIRECTORY ${UI_DIR}
  COMMENT "Building the page (vite build)" VERBATIM)

# --- The embedded asset table, made by a host tool at build time.
add_executable(embed_assets tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
set_target_properties(embed_assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host)
set(EMBEDDED_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(OUTPUT ${EMBEDDED_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_assets ${UI_DIR}/dist ${CMAKE_SOURCE_DIR}/icons/icon.ico ${EMBEDDED_ASSETS_CPP}
  DEPENDS embed_assets ${UI_BUILD_STAMP} ${CMAKE_SOURCE_DIR}/icons/icon.ico
  COMMENT "Embedding the page's files" VERBATIM)
add_library(quillfen_assets STATIC ${EMBEDDED_ASSETS_CPP})
target_link_libraries(quillfen_assets PUBLIC quillfen_context)

# --- The application's icon at the hicolor theme's sizes, for the window
# and the tray item: a GLib resource (C, in a library of its own, as the
# back-end's precompiled header is C++).
enable_language(C)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
set(APP_ICONS_XML ${CMAKE_SOURCE_DIR}/src/backends/gtk/app_icons.gresource.xml)
set(APP_ICONS_C ${CMAKE_BINARY_DIR}/generated/app_icons.c)
file(GLOB APP_ICON_PNGS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/icons/*.png)
add_custom_command(OUTPUT ${APP_ICONS_C}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${CMAKE_SOURCE_DIR}/icons --generate-source
    --c-name=quillfen_app_icons --target=${APP_ICONS_C} ${APP_ICONS_XML}
  DEPENDS ${APP_ICONS_XML} ${APP_ICON_PNGS}
  COMMENT "Compiling the application's icons (glib-compile-resources)" VERBATIM)
add_library(quillfen_app_icons STATIC ${APP_ICONS_C})
target_link_libraries(quillfen_app_icons PRIVATE PkgConfig::GTK3)

# --- The GTK back-end (its gtk_* files) and the program.
file(GLOB QUILLFEN_GTK_SOURCES CONFIGURE_DEPENDS src/backends/gtk/gtk_*.cpp)
add_library(quillfen_gtk STATIC ${QUILLFEN_GTK_SOURCES})
quillfen_precompile_json(quillfen_gtk)
target_link_libraries(quillfen_gtk PUBLIC quillfen_gtk_portable quillfen_bridge quillfen_platform quillfen_context
  quillfen_core quillfen_assets quillfen_app_icons PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::X11)
add_executable(quillfen-toolbox tools/quillfen_toolbox.cpp)
target_link_libraries(quillfen-toolbox PRIVATE quillfen_shell quillfen_gtk quillfen_assets)

# --- The installation. The program finds installation.json beside its own
# file, so the two are installed together in a folder of the program's own,
# as in the build's bin/;
# the command on the PATH is a link to it (the program reads its own path
# through the link, from /proc/self/exe).
set(QUILLFEN_PROGRAM_INSTALL_DIR lib/quillfen-toolbox)
install(TARGETS quillfen-toolbox RUNTIME DESTINATION ${QUILLFEN_PROGRAM_INSTALL_DIR})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)
file(CREATE_LINK ../${QUILLFEN_PROGRAM_INSTALL_DIR}/quillfen-toolbox ${CMAKE_BINARY_DIR}/install/quillfen-toolbox SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/install/quillfen-toolbox DESTINATION bin)

# The unit tests also check the real table; they are defined after this file.
function(quillfen_link_assets_into_unit_tests)
  if(TARGET unit_tests)
    target_link_libraries(unit_tests PRIVATE quillfen_assets)
    target_compile_definitions(unit_tests PRIVATE QUILLFEN_HAVE_EMBEDDED_ASSETS=1)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quillfen_link_assets_into_unit_tests)

# --- Desktop tests: the real program under Xvfb.
quillfen_add_python_tests(desktop desktop 300)
