# The end-to-end test: the real launcher, built as a development build whose account service and web site are
# the demo server on a loopback port, driven through WebKitWebDriver under Xvfb from sign-in to repair.
if(TARGET dhv_launcher AND TARGET dhv-demo-server)
  include(ExternalProject)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(DHV_E2E_PORT 47616 CACHE STRING "Loopback port of the demo account service in the end-to-end test")
  set(DHV_E2E_ORIGIN http://127.0.0.1:${DHV_E2E_PORT})
  cmake_host_system_information(RESULT dhv_e2e_jobs QUERY NUMBER_OF_LOGICAL_CORES)
  if(dhv_e2e_jobs GREATER 8)
    set(dhv_e2e_jobs 8)
  endif()
  # Origins are build-time configuration, so the test needs its own launcher build; only the launcher is built.
  ExternalProject_Add(dhv_e2e_launcher
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/e2e-launcher
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_CACHE_ARGS
      -DCMAKE_BUILD_TYPE:STRING=${CMAKE_BUILD_TYPE}
      -DDHV_ACCOUNT_API_BASE:STRING=${DHV_E2E_ORIGIN}
      -DDHV_SITE_ORIGIN:STRING=${DHV_E2E_ORIGIN}
      -DDHV_WEB_DOMAIN:STRING=127.0.0.1
      -DDHV_BUILD_TESTS:BOOL=OFF
      -DDHV_BUILD_BENCH:BOOL=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target dhv_launcher --parallel ${dhv_e2e_jobs}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    # After the main launcher, so the two builds never install the interface's npm packages at once.
    DEPENDS dhv_launcher)
  add_test(NAME e2e.launcher
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/e2e_test.py
      --launcher ${CMAKE_BINARY_DIR}/e2e-launcher/dhv_launcher
      --demo-server $<TARGET_FILE:dhv-demo-server>
      --port ${DHV_E2E_PORT}
      --umu-run ${CMAKE_SOURCE_DIR}/tests/support/fake_umu_run.sh
      --out ${CMAKE_BINARY_DIR}/test-output/e2e)
  # Local-server mode patches from the fixed port 8080, which the patch suites' servers also take.
  set_tests_properties(e2e.launcher PROPERTIES LABELS e2e TIMEOUT 300 RESOURCE_LOCK dhv_local_server_port)
endif()
