# Browser tests of the page in the real program's window (selenium through
# WebKit's WebDriver, under Xvfb).
if(TARGET quillfen-toolbox)
  quillfen_add_python_tests(page page 900)
endif()
