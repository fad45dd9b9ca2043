# The end-to-end test: the real launcher, linked a second time with origins that point its account service and web
# site at the demo server on a loopback port, driven through WebKitWebDriver under Xvfb from sign-in to repair.
if(TARGET dhv_launcher AND TARGET dhv-demo-server)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(DHV_E2E_PORT 47616 CACHE STRING "Loopback port of the demo account service in the end-to-end test")
  set(DHV_E2E_ORIGIN http://127.0.0.1:${DHV_E2E_PORT})
  # The same libraries and interface as dhv_launcher; only the small origins source differs.
  dhv_origins(dhv_origins_e2e ${DHV_E2E_ORIGIN} ${DHV_E2E_ORIGIN} 127.0.0.1)
  add_executable(dhv_e2e_launcher ${CMAKE_SOURCE_DIR}/launcher/main.cpp)
  target_link_libraries(dhv_e2e_launcher PRIVATE dhv_shell dhv_origins_e2e)
  add_test(NAME e2e.launcher
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/e2e_test.py
      --launcher $<TARGET_FILE:dhv_e2e_launcher>
      --demo-server $<TARGET_FILE:dhv-demo-server>
      --port ${DHV_E2E_PORT}
      --umu-run ${CMAKE_SOURCE_DIR}/tests/support/fake_umu_run.sh
      --out ${CMAKE_BINARY_DIR}/test-output/e2e)
  # Local-server mode patches from the fixed port 8080, which the patch suites' servers also take.
  set_tests_properties(e2e.launcher PROPERTIES LABELS e2e TIMEOUT 300 RESOURCE_LOCK dhv_local_server_port)
endif()

# The demo server, started by scripts/run.sh and the end-to-end test, must stop on SIGTERM even while it still
# waits for a port. It takes the local-server port when that is free.
if(TARGET dhv-demo-server)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME e2e.demo_server_stops
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/demo_stop_test.py
      --demo-server $<TARGET_FILE:dhv-demo-server>)
  set_tests_properties(e2e.demo_server_stops PROPERTIES LABELS e2e TIMEOUT 120 RESOURCE_LOCK dhv_local_server_port)
endif()
