# The page bridge's web-process extension: a library WebKit loads into the
# web process from the folder `web-extensions` beside the program (in the
# build and in an installation alike; the program looks there at start).
if(NOT QUILLFEN_DESKTOP OR QUILLFEN_SANITIZE OR QUILLFEN_SANITIZE_THREAD OR NOT TARGET quillfen-toolbox)
  return()
endif()
pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(quillfen-page-bridge MODULE ${CMAKE_SOURCE_DIR}/src/web_extension/page_bridge_extension.cpp)
# Only the wire format is shared with the program: its include root holds
# that one header, so the rest of the GTK back-end stays out of the web process.
set(wire_root ${CMAKE_BINARY_DIR}/include/page_channel_wire)
if(NOT EXISTS ${wire_root}/gtk/page_channel_wire.hpp)
  file(MAKE_DIRECTORY ${wire_root}/gtk)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/backends/gtk/page_channel_wire.hpp
    ${wire_root}/gtk/page_channel_wire.hpp SYMBOLIC)
endif()
target_include_directories(quillfen-page-bridge PRIVATE ${wire_root})
target_link_libraries(quillfen-page-bridge PRIVATE PkgConfig::WEBKIT_EXTENSION)
set_target_properties(quillfen-page-bridge PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/web-extensions
  CXX_VISIBILITY_PRESET hidden)
add_dependencies(quillfen-toolbox quillfen-page-bridge)
install(TARGETS quillfen-page-bridge LIBRARY DESTINATION ${QUILLFEN_PROGRAM_INSTALL_DIR}/web-extensions)
