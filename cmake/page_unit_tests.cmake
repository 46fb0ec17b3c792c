# The page's own unit tests (Vitest), run by ctest with the rest.
add_test(NAME page_unit_tests COMMAND ${QUILLFEN_COMPUTING_SUITE} ${CMAKE_SOURCE_DIR}/scripts/page-unit-tests)
set_tests_properties(page_unit_tests PROPERTIES TIMEOUT 600)
