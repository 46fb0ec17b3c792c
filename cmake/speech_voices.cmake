# The speech voices WebKit links, each loaded on first use (see
# src/speech_voices/voice_on_first_use.cpp): one small library per voice, under
# the voice's own name, in the folder `voices` beside the program. The program
# links them itself, so that they stand in for the real voices in its own
# process, and hands the folder to WebKit's processes as they start.
if(NOT QUILLFEN_DESKTOP OR QUILLFEN_SANITIZE OR QUILLFEN_SANITIZE_THREAD OR NOT TARGET quillfen-toolbox)
  return()
endif()
find_library(QUILLFEN_FLITE_CORE NAMES libflite.so.1)
if(NOT QUILLFEN_FLITE_CORE)
  return()
endif()
get_filename_component(flite_folder ${QUILLFEN_FLITE_CORE} DIRECTORY)
# The voices, whose register_/unregister_ functions WebKit calls, and the
# voices' language and lexicon libraries, which it links and never calls.
set(voices cmu_us_awb cmu_us_kal cmu_us_kal16 cmu_us_rms cmu_us_slt cmu_time_awb)
set(named_only cmu_grapheme_lang cmu_grapheme_lex cmu_indic_lang cmu_indic_lex)
set(stand_ins)
foreach(name IN LISTS voices named_only)
  if(NOT EXISTS ${flite_folder}/libflite_${name}.so.1)
    continue()
  endif()
  set(target quillfen-voice-${name})
  add_library(${target} SHARED ${CMAKE_SOURCE_DIR}/src/speech_voices/voice_on_first_use.cpp)
  # The file name is the real library's, which is also what the linker
  # records as its name.
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME flite_${name} PREFIX lib SUFFIX .so.1
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/voices
    CXX_VISIBILITY_PRESET hidden)
  if(name IN_LIST voices)
    target_compile_definitions(${target} PRIVATE QUILLFEN_VOICE=${name})
  endif()
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  list(APPEND stand_ins ${target})
endforeach()
if(stand_ins)
  # Linked whether or not the program calls them, and found beside it, in
  # the build and in an installation alike.
  target_link_libraries(quillfen-toolbox PRIVATE "-Wl,--push-state,--no-as-needed" ${stand_ins} "-Wl,--pop-state")
  set_target_properties(quillfen-toolbox PROPERTIES BUILD_RPATH_USE_ORIGIN ON INSTALL_RPATH "\$ORIGIN/voices")
  install(TARGETS ${stand_ins} LIBRARY DESTINATION ${QUILLFEN_PROGRAM_INSTALL_DIR}/voices)
endif()
