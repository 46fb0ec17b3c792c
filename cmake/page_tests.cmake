# Browser tests of the page in the real program's window (selenium through
# WebKit's WebDriver, under Xvfb).
if(TARGET quillfen-toolbox)
  find_program(PAGE_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  file(GLOB QUILLFEN_PAGE_TESTS CONFIGURE_DEPENDS tests/page/test_*.py)
  foreach(test_file ${QUILLFEN_PAGE_TESTS})
    get_filename_component(test_name ${test_file} NAME_WE)
    add_test(NAME page_${test_name} COMMAND ${PAGE_TEST_PYTHON} ${test_file})
    set_tests_properties(page_${test_name} PROPERTIES
      ENVIRONMENT "QUILLFEN_BIN=${CMAKE_BINARY_DIR}/bin;PYTHONDONTWRITEBYTECODE=1"
      TIMEOUT 900)
  endforeach()
endif()
