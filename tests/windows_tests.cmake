# The tests of the Windows build (cmake/mingw-w64-x86_64.cmake), included by CMakeLists.txt in its
# place: the portable suites, built as Windows programs and run under Wine through the toolchain's
# emulator (scripts/wine-run.sh), each labelled with its module and "wine"; and the end-to-end
# test of tollane-update.exe. The Linux-only fixtures (X display, nginx and tinyproxy started from
# a test, the suites of the GTK window and of Tollane.exe) stay in the Linux build.

# Helpers shared by the tests: temporary directories, environment, files, test keys.
add_library(tollane_test_support STATIC support/test_support.cpp support/test_support_win32.cpp)
target_include_directories(tollane_test_support PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(tollane_test_support PUBLIC tollane_publisher_keys tollane_core
                                                  GTest::gtest)

# tollane_windows_tests(<module> SOURCES <files of tests/<module>/> LIBRARIES <libraries>
#                       [PROPERTIES <test properties>])
# One test program per module, like the Linux build's, from the module's portable test files.
# Discovery runs when the tests run (under Wine), not while building.
function(tollane_windows_tests module)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES;PROPERTIES")
  list(TRANSFORM arg_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/${module}/")
  add_executable(${module}_tests ${arg_SOURCES})
  target_link_libraries(${module}_tests PRIVATE ${arg_LIBRARIES} tollane_test_support
                                                GTest::gtest_main)
  target_compile_definitions(${module}_tests PRIVATE
    TOLLANE_DEV_PRIVATE_KEY="${TOLLANE_DEV_PRIVATE_KEY}"
    TOLLANE_RELEASE_TOOL="$<TARGET_FILE:tollane-release>")
  gtest_discover_tests(${module}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES LABELS "${module};wine" TIMEOUT 300 ${arg_PROPERTIES})
endfunction()

tollane_windows_tests(core SOURCES json_reader_test.cpp text_test.cpp LIBRARIES tollane_core)
tollane_windows_tests(integrity SOURCES sha256_test.cpp LIBRARIES tollane_integrity)
tollane_windows_tests(manifest SOURCES release_manifest_test.cpp LIBRARIES tollane_manifest)
tollane_windows_tests(window SOURCES main_window_test.cpp window_settings_test.cpp
                      LIBRARIES tollane_window)
tollane_windows_tests(selfupdate SOURCES release_decision_test.cpp updater_manifest_test.cpp
                                         version_gate_test.cpp
                      LIBRARIES tollane_selfupdate)
tollane_windows_tests(net SOURCES diagnostics_test.cpp download_url_test.cpp
                                  request_engine_test.cpp
                      LIBRARIES tollane_install)
