# CTest starts the costliest tests first, but on a fresh build it has no
# record of their times yet and starts them in the order they were added: a
# long suite added late then ends the run alone. The longest ones are named
# here with roughly the seconds each took in a run of the whole suite on an
# 8-core machine, so they start first; the others follow in order.
set(KESTRUM_TEST_COSTS
  bench_history_measures=75 tst_transport_wallet_bytes=70 tst_transport=60 tst_winmsi_powercut_upgrade=60
  tst_journal=55 tst_kylwindowends=50 tst_winmsi_runs=50 tst_transport_picture_bytes=45
  tst_winmsi_execute=35 tst_requestqueue=35 tst_winmsi_powercut_remove=35 tst_winmsi_powercut=35
  bench_hostile_measures=30 tst_paymentsending=30 tst_statistics=30 bench_installer_measures=30
  bench_msi_engine_measures=25 tst_shell=25 tst_dbmanager=25 tst_store_payments=20 tst_paymentsimport=20
  tst_setrova_app=15 tst_paymentcrash=15 tst_paymentwindow=15 tst_winmsi_package=15 tst_kylcabinet=15
  tst_firstrun=15 tst_parsers=15)

function(kestrum_test_cost test)
  foreach(entry ${KESTRUM_TEST_COSTS})
    if(entry MATCHES "^${test}=([0-9]+)$")
      set_tests_properties(${test} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

# A suite's own units are compiled without optimisation in a Release build:
# they are parsing Qt's headers and instantiating its templates, and the
# optimiser then took a quarter to a third of the time of each of them
# (tst_shell 21 processor seconds at -O2, 14 at -O0), while what a suite runs
# is mostly the libraries it tests, which stay optimised (as do the
# benchmarks and the test peer). Other build types keep their own levels.
function(kestrum_test_program_options target)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# kestrum_add_test(NAME tst_x SOURCES ... [LIBS ...] [TIMEOUT sec] [ENV VAR=VAL ...] [LABELS ...])
# Builds a QtTest suite into build/tests and registers it with CTest, run offscreen
# with a time-out. Unknown arguments are an error, so a typo cannot drop a source.
function(kestrum_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrum_add_test: unknown arguments: ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_NAME OR NOT T_SOURCES)
    message(FATAL_ERROR "kestrum_add_test: NAME and SOURCES are required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  kestrum_test_program_options(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE Qt6::Test ${T_LIBS})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  kestrum_add_test_run(NAME ${T_NAME} COMMAND ${T_NAME} TIMEOUT ${T_TIMEOUT} ENV ${T_ENV} LABELS ${T_LABELS})
endfunction()

# kestrum_add_test_run(NAME name COMMAND suite [args...] [TIMEOUT sec] [ENV VAR=VAL ...] [LABELS ...])
# Registers a run of a suite built by kestrum_add_test (the whole suite, or a
# part of it that its arguments or environment pick) with the suites' own
# environment, time-out and labels.
function(kestrum_add_test_run)
  cmake_parse_arguments(R "" "NAME;TIMEOUT" "COMMAND;ENV;LABELS" ${ARGN})
  if(R_UNPARSED_ARGUMENTS OR NOT R_NAME OR NOT R_COMMAND)
    message(FATAL_ERROR "kestrum_add_test_run: NAME and COMMAND are required, no other arguments: ${R_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT R_TIMEOUT)
    set(R_TIMEOUT 120)
  endif()
  add_test(NAME ${R_NAME} COMMAND ${R_COMMAND})
  get_filename_component(suite "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set_tests_properties(${R_NAME} PROPERTIES
    TIMEOUT ${R_TIMEOUT}
    LABELS "${suite};${R_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_RULES=qt.qpa.*=false;${R_ENV}")
  kestrum_test_cost(${R_NAME})
endfunction()

# kestrum_add_bench(NAME bench_x SOURCES ... [LIBS ...])
# Benchmarks are built with the tests into build/bench and measure on demand
# only. Each one is also a test, bench_x_measures: run once at its small size,
# it must end well and print its figures with no failure value among them
# (scripts/benchfigures.sh); its speed is never judged.
function(kestrum_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(B_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrum_add_bench: unknown arguments: ${B_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT B_NAME OR NOT B_SOURCES)
    message(FATAL_ERROR "kestrum_add_bench: NAME and SOURCES are required")
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  add_test(NAME ${B_NAME}_measures
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/benchfigures.sh" "$<TARGET_FILE:${B_NAME}>")
  set_tests_properties(${B_NAME}_measures PROPERTIES
    TIMEOUT 300
    LABELS "bench"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_RULES=qt.qpa.*=false")
  kestrum_test_cost(${B_NAME}_measures)
endfunction()
