# The real-window test: the launcher binary driven through WebKitWebDriver under Xvfb.
# Both window tests start the launcher from the build folder, which is then their install directory and holds
# their one launcher.db: they take turns.
if(TARGET dhv_launcher)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME shell.real_window
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/real_window_test.py $<TARGET_FILE:dhv_launcher>
      ${CMAKE_BINARY_DIR}/test-output/launcher-window.png)
  set_tests_properties(shell.real_window PROPERTIES LABELS shell TIMEOUT 120 RESOURCE_LOCK dhv_build_install_dir)
endif()

# The frames between the window's mapping and the first screen, photographed from outside: none may be light.
if(TARGET dhv_launcher)
  add_test(NAME shell.first_frames
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/first_frames_test.py $<TARGET_FILE:dhv_launcher>
      ${CMAKE_BINARY_DIR}/test-output/first-frames)
  set_tests_properties(shell.first_frames PROPERTIES LABELS shell TIMEOUT 120 RESOURCE_LOCK dhv_build_install_dir)
endif()

# A HiDPI desktop too small for the window at its scale: the window and its page zoom shrink together.
if(TARGET dhv_launcher)
  add_test(NAME shell.hidpi_window
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/hidpi_window_test.py $<TARGET_FILE:dhv_launcher>)
  set_tests_properties(shell.hidpi_window PROPERTIES LABELS shell TIMEOUT 120 RESOURCE_LOCK dhv_build_install_dir)
endif()
