# The display-only EGL vendor the program hands the web process of its normal
# mode (libglvnd loads it through the vendor file beside it, whose relative
# library path libglvnd takes from the file's own folder), in the folder `egl`
# beside the program.
if(NOT QUILLFEN_DESKTOP OR QUILLFEN_SANITIZE OR QUILLFEN_SANITIZE_THREAD OR NOT TARGET quillfen-toolbox)
  return()
endif()
add_library(quillfen-egl MODULE ${CMAKE_SOURCE_DIR}/src/egl_vendor/display_only_egl.cpp)
set_target_properties(quillfen-egl PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/egl
  CXX_VISIBILITY_PRESET hidden)
file(WRITE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/egl/quillfen-egl.json
  "{\n  \"file_format_version\": \"1.0.0\",\n  \"ICD\": { \"library_path\": \"./libquillfen-egl.so\" }\n}\n")
add_dependencies(quillfen-toolbox quillfen-egl)
install(TARGETS quillfen-egl LIBRARY DESTINATION ${QUILLFEN_PROGRAM_INSTALL_DIR}/egl)
install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/egl/quillfen-egl.json DESTINATION ${QUILLFEN_PROGRAM_INSTALL_DIR}/egl)
