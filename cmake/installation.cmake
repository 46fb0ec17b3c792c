# The installation settings travel beside the executables (the program reads
# them from its own folder at run time), so every build gets a copy in bin/.
configure_file(${CMAKE_SOURCE_DIR}/installation.json ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/installation.json COPYONLY)
if(TARGET quillfen-toolbox)
  install(FILES ${CMAKE_SOURCE_DIR}/installation.json DESTINATION ${QUILLFEN_PROGRAM_INSTALL_DIR})
endif()
