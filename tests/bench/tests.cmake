# Benchmark tools built on the test fixtures, and the benchmark smoke: a small side-by-side run of the patch
# engine and the reference tools, so CI keeps the full benchmark working.
if(DHV_BUILD_BENCH)
  add_executable(dhv-gen ${CMAKE_SOURCE_DIR}/bench/dhv_gen.cpp)
  target_link_libraries(dhv-gen PRIVATE dhv_test_support)
  set_target_properties(dhv-gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

  add_executable(dhv-measure ${CMAKE_SOURCE_DIR}/bench/measure.cpp)
  set_target_properties(dhv-measure PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

  # Google Benchmark micro-benchmarks of the kernels (not run by CTest: timings are no test).
  find_package(benchmark REQUIRED)
  add_executable(dhv-bench-micro ${CMAKE_SOURCE_DIR}/bench/micro_benchmarks.cpp)
  target_link_libraries(dhv-bench-micro PRIVATE dhv_backend benchmark::benchmark)
  set_target_properties(dhv-bench-micro PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

  add_test(NAME bench.smoke
           COMMAND bash ${CMAKE_SOURCE_DIR}/bench/run.sh --smoke --build-dir ${CMAKE_BINARY_DIR} --no-build)
  set_tests_properties(bench.smoke PROPERTIES LABELS bench TIMEOUT 300 RESOURCE_LOCK dhv_local_server_port)
endif()
