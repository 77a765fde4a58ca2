# The tests of the Windows build (cmake/mingw-w64-x86_64.cmake), included by CMakeLists.txt in its
# place: the portable suites, built as Windows programs and run under Wine through the toolchain's
# emulator (scripts/wine-run.sh), each labelled with its module and "wine"; and the end-to-end
# test of tollane-update.exe. The Linux-only fixtures (X display, nginx and tinyproxy started from
# a test, the suites of the GTK window and of Tollane.exe) stay in the Linux build.

# Every test of this directory also carries the label "wine".
set_property(DIRECTORY PROPERTY LABELS wine)

# Helpers shared by the tests: temporary directories, environment, files, test keys, and the TLS
# test server and nginx, which a factory on the Linux side starts for the Windows test programs.
set(tls_factory_directory "${CMAKE_CURRENT_BINARY_DIR}/tls-server-factory")
add_library(tollane_test_support STATIC support/test_support.cpp support/test_support_win32.cpp
                                         support/tls_test_server.cpp
                                         support/tls_test_server_win32.cpp
                                         support/nginx_server.cpp support/nginx_server_win32.cpp
                                         support/release_cdn.cpp)
target_include_directories(tollane_test_support PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(tollane_test_support PUBLIC tollane_publisher_keys tollane_core
                                                  GTest::gtest PRIVATE ws2_32)
target_compile_definitions(tollane_test_support PRIVATE
  TOLLANE_TLS_SERVER_FACTORY_DIR="${tls_factory_directory}")

# The factory runs for the suites that take the fixture tls_server_factory (PROPERTIES
# FIXTURES_REQUIRED tls_server_factory); its test CA is trusted in the run's Wine prefix.
add_test(NAME wine.TlsServerFactoryStart
         COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/wine/tls_server_factory.sh" start
                 "${tls_factory_directory}" "${CMAKE_BINARY_DIR}")
add_test(NAME wine.TlsServerFactoryStop
         COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/wine/tls_server_factory.sh" stop
                 "${tls_factory_directory}" "${CMAKE_BINARY_DIR}")
set_tests_properties(wine.TlsServerFactoryStart PROPERTIES FIXTURES_SETUP tls_server_factory
                     LABELS wine)
set_tests_properties(wine.TlsServerFactoryStop PROPERTIES FIXTURES_CLEANUP tls_server_factory
                     LABELS wine)

# tollane_windows_tests(<module> SOURCES <files of tests/<module>/> LIBRARIES <libraries>
#                       [PROPERTIES <test properties>])
# One test program per module, like the Linux build's, from the module's portable test files,
# labelled with the module.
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
                       PROPERTIES LABELS ${module} TIMEOUT 300 ${arg_PROPERTIES})
endfunction()

tollane_windows_tests(core SOURCES json_reader_test.cpp text_test.cpp LIBRARIES tollane_core)
# The signature checks, with keys and signatures made in the test through the release tool's
# BCrypt keys; the signatures of other schemes (another digest, no DigestInfo, PSS) come from
# the build host's OpenSSL, over the manifest in scheme_manifest.json.
set(integrity_fixtures "${CMAKE_CURRENT_BINARY_DIR}/integrity-fixtures")
set(integrity_manifest "${CMAKE_CURRENT_SOURCE_DIR}/integrity/scheme_manifest.json")
set(integrity_key "${integrity_fixtures}/release-private.pem")
find_program(TOLLANE_HOST_OPENSSL openssl REQUIRED)
add_custom_command(
  OUTPUT "${integrity_fixtures}/release-public.blob" "${integrity_fixtures}/sha256.sig"
         "${integrity_fixtures}/sha512.sig" "${integrity_fixtures}/sha1.sig"
         "${integrity_fixtures}/bare-sha256.sig" "${integrity_fixtures}/pss-sha256.sig"
  COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/embed_release_key.sh" --generate "${integrity_fixtures}"
          --out "${integrity_fixtures}/unused_key.cpp"
  COMMAND "${TOLLANE_HOST_OPENSSL}" dgst -sha256 -sign "${integrity_key}"
          -out "${integrity_fixtures}/sha256.sig" "${integrity_manifest}"
  COMMAND "${TOLLANE_HOST_OPENSSL}" dgst -sha512 -sign "${integrity_key}"
          -out "${integrity_fixtures}/sha512.sig" "${integrity_manifest}"
  COMMAND "${TOLLANE_HOST_OPENSSL}" dgst -sha1 -sign "${integrity_key}"
          -out "${integrity_fixtures}/sha1.sig" "${integrity_manifest}"
  COMMAND "${TOLLANE_HOST_OPENSSL}" dgst -sha256 -binary -out "${integrity_fixtures}/manifest.sha256"
          "${integrity_manifest}"
  COMMAND "${TOLLANE_HOST_OPENSSL}" pkeyutl -sign -inkey "${integrity_key}"
          -pkeyopt rsa_padding_mode:pkcs1 -in "${integrity_fixtures}/manifest.sha256"
          -out "${integrity_fixtures}/bare-sha256.sig"
  COMMAND "${TOLLANE_HOST_OPENSSL}" dgst -sha256 -sign "${integrity_key}"
          -sigopt rsa_padding_mode:pss -out "${integrity_fixtures}/pss-sha256.sig"
          "${integrity_manifest}"
  DEPENDS "${PROJECT_SOURCE_DIR}/cmake/embed_release_key.sh" "${integrity_manifest}"
  COMMENT "Making the OpenSSL signatures of the signature tests"
  VERBATIM)
add_custom_target(integrity_fixtures DEPENDS "${integrity_fixtures}/pss-sha256.sig")
tollane_windows_tests(integrity SOURCES crypto_service_test.cpp sha256_test.cpp signature_test.cpp
                      LIBRARIES tollane_integrity tollane_publisher_keys)
add_dependencies(integrity_tests integrity_fixtures)
target_compile_definitions(integrity_tests PRIVATE
  TOLLANE_TEST_SCHEME_MANIFEST="Z:${integrity_manifest}"
  TOLLANE_TEST_SCHEME_FIXTURES="Z:${integrity_fixtures}")
tollane_windows_tests(manifest SOURCES manifest_path_test.cpp release_manifest_test.cpp
                      LIBRARIES tollane_manifest)
tollane_windows_tests(window SOURCES main_window_test.cpp window_settings_test.cpp
                      LIBRARIES tollane_window)
tollane_windows_tests(selfupdate SOURCES release_decision_test.cpp updater_manifest_test.cpp
                                         version_gate_test.cpp self_update_store_test.cpp
                                         self_update_store_win32_test.cpp
                                         self_update_context_test.cpp process_handoff_test.cpp
                      LIBRARIES tollane_selfupdate)
# The process the handoff tests start (its descriptor listing is the Linux build's only).
add_executable(tollane_handoff_child selfupdate/child/handoff_child.cpp)
target_link_libraries(tollane_handoff_child PRIVATE tollane_selfupdate)
add_dependencies(selfupdate_tests tollane_handoff_child)
target_compile_definitions(selfupdate_tests PRIVATE
  TOLLANE_HANDOFF_CHILD="Z:$<TARGET_FILE:tollane_handoff_child>")
# The helper on Windows: its restore of the old updater on the real file layer, and
# Tollane.Helper.exe as a real process with a stand-in for the updaters around it (the test
# build of the helper has short waits and can pause after a chosen state).
add_executable(tollane_fake_updater helper/programs/fake_updater.cpp)
target_link_libraries(tollane_fake_updater PRIVATE tollane_updater_release)
add_executable(tollane_test_helper helper/programs/test_helper_main.cpp)
target_link_libraries(tollane_test_helper PRIVATE tollane_helper_logic)
tollane_windows_tests(helper SOURCES restore_win32_test.cpp helper_program_win32_test.cpp
                      LIBRARIES tollane_helper_logic tollane_selfupdate)
add_dependencies(helper_tests tollane_fake_updater tollane_test_helper tollane-helper)
target_compile_definitions(helper_tests PRIVATE
  TOLLANE_FAKE_UPDATER="Z:$<TARGET_FILE:tollane_fake_updater>"
  TOLLANE_TEST_HELPER_PROGRAM="Z:$<TARGET_FILE:tollane_test_helper>"
  TOLLANE_HELPER_PROGRAM="Z:$<TARGET_FILE:tollane-helper>")
# The log and session suites point the user's local application data folder at their own
# directories through the registry, which every process of the prefix reads: one at a time.
tollane_windows_tests(log SOURCES rotating_log_test.cpp LIBRARIES tollane_log
                      PROPERTIES RESOURCE_LOCK tollane_local_app_data)
# Whole update runs against nginx, which the factory starts on a free port, with releases
# published by tollane-release.exe; the CDN's CA is the factory's, trusted in the prefix.
tollane_windows_tests(session SOURCES update_session_test.cpp LIBRARIES tollane_session
                      PROPERTIES FIXTURES_REQUIRED tls_server_factory
                                 RESOURCE_LOCK tollane_local_app_data)
add_dependencies(session_tests tollane-release)
tollane_windows_tests(net SOURCES diagnostics_test.cpp download_url_test.cpp
                                  request_engine_test.cpp
                      LIBRARIES tollane_install)
# The install transaction, its staging and the file layer on real files, with faults and crashes
# injected at every file operation; fetches against the TLS test server.
tollane_windows_tests(install SOURCES file_ops_test.cpp install_crash_test.cpp
                                      install_transaction_test.cpp staged_download_test.cpp
                      LIBRARIES tollane_install
                      PROPERTIES FIXTURES_REQUIRED tls_server_factory)
# Both Windows transports against the real TLS test server on 127.0.0.1 and ::1.
tollane_windows_tests(net_windows SOURCES transports_test.cpp LIBRARIES tollane_net CURL::libcurl
                      PROPERTIES FIXTURES_REQUIRED tls_server_factory)

# End to end under Wine (tests/wine/end_to_end.sh): tollane-update.exe installs a release from
# nginx on the build's CDN port and starts the release's Zarn.exe; a tampered object and bad
# certificates are refused. It needs a test build: the CDN on localhost at a port of its own and
# the throwaway release key (scripts/test.sh configures both). TOLLANE_HOST_RELEASE_TOOL: a
# tollane-release built for this machine to publish with, else tollane-release.exe under Wine.
set(TOLLANE_HOST_RELEASE_TOOL "" CACHE FILEPATH
    "tollane-release of a build for this machine, used by the end-to-end test under Wine")
add_executable(tollane_test_zarn wine/zarn.cpp)
set_target_properties(tollane_test_zarn PROPERTIES OUTPUT_NAME Zarn
                      RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/wine")
if(TOLLANE_CDN_HOST STREQUAL "localhost" AND NOT TOLLANE_CDN_PORT STREQUAL "443"
   AND TOLLANE_DEV_PRIVATE_KEY)
  if(TOLLANE_HOST_RELEASE_TOOL)
    set(e2e_release_tool "${TOLLANE_HOST_RELEASE_TOOL}")
  else()
    set(e2e_release_tool "$<TARGET_FILE:tollane-release>")
  endif()
  add_test(NAME wine.EndToEnd
           COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/wine/end_to_end.sh"
                   --update "$<TARGET_FILE:tollane-update>"
                   --zarn "$<TARGET_FILE:tollane_test_zarn>"
                   --release "${e2e_release_tool}" --key "${TOLLANE_DEV_PRIVATE_KEY}"
                   --port "${TOLLANE_CDN_PORT}"
                   --work "${CMAKE_CURRENT_BINARY_DIR}/wine/end-to-end")
  set_tests_properties(wine.EndToEnd PROPERTIES LABELS "e2e;wine" TIMEOUT 900
                       RESOURCE_LOCK tollane_build_cdn_port)
  # The self-update under Wine and Xvfb (tests/wine/self_update_end_to_end.sh): Tollane.exe 1.1.5
  # replaced by the published 1.1.6 through Tollane.Helper.exe, a published updater that exits
  # at once (exit_at_once.exe) rolled back to 1.1.5, and a helper killed in "Replacing" and in
  # "AwaitingHealth" (tests/wine/strike_helper.py) settled by the next start.
  add_executable(tollane_test_exit_at_once wine/exit_at_once.cpp)
  set_target_properties(tollane_test_exit_at_once PROPERTIES OUTPUT_NAME exit_at_once
                        RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/wine")
  add_test(NAME wine.SelfUpdateEndToEnd
           COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/wine/self_update_end_to_end.sh"
                   --window "$<TARGET_FILE:tollane-window>"
                   --next "$<TARGET_FILE:tollane-window-next>"
                   --zarn "$<TARGET_FILE:tollane_test_zarn>"
                   --broken "$<TARGET_FILE:tollane_test_exit_at_once>"
                   --release "${e2e_release_tool}" --key "${TOLLANE_DEV_PRIVATE_KEY}"
                   --port "${TOLLANE_CDN_PORT}"
                   --work "${CMAKE_CURRENT_BINARY_DIR}/wine/self-update")
  set_tests_properties(wine.SelfUpdateEndToEnd PROPERTIES LABELS "program;wine" TIMEOUT 900
                       RESOURCE_LOCK tollane_build_cdn_port)
endif()

# Smoke test of the real Tollane.exe under Wine on a private Xvfb display (tests/wine/
# window_smoke.sh): title, client size, the failure display with the CDN down, the clipboard, a
# second instance, close; screenshots under tests/screenshots. window_probe.exe looks at the
# window from inside Wine. The Win32 view's own tests run first in the same session.
add_executable(window_probe wine/window_probe.cpp)
target_compile_definitions(window_probe PRIVATE UNICODE _UNICODE)
target_link_libraries(window_probe PRIVATE user32 shell32)
set_target_properties(window_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/wine")
# The Win32 view's own tests need the display too: the smoke test runs them first.
add_executable(main_view_win32_tests gui_windows/main_view_win32_test.cpp)
target_link_libraries(main_view_win32_tests PRIVATE tollane_gui tollane_test_support
                                                    GTest::gtest_main user32)
add_test(NAME wine.WindowSmoke
         COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/wine/window_smoke.sh"
                 --window "$<TARGET_FILE:tollane-window>" --probe "$<TARGET_FILE:window_probe>"
                 --view-tests "$<TARGET_FILE:main_view_win32_tests>"
                 --port "${TOLLANE_CDN_PORT}" --work "${CMAKE_CURRENT_BINARY_DIR}/wine/window-smoke"
                 --screenshots "${CMAKE_CURRENT_BINARY_DIR}/screenshots")
set_tests_properties(wine.WindowSmoke PROPERTIES LABELS "gui;wine" TIMEOUT 600
                     RESOURCE_LOCK tollane_build_cdn_port)

# The Windows platform layer itself (src/platform/win32), with real child processes, files and
# resources; its crypto checked against a key and a signature that OpenSSL makes on the build host.
add_executable(platform_child platform/child/platform_child.cpp)
target_link_libraries(platform_child PRIVATE tollane_platform)
set(platform_fixtures "${CMAKE_CURRENT_BINARY_DIR}/platform-fixtures")
set(platform_message "${CMAKE_CURRENT_SOURCE_DIR}/platform/signed_message.txt")
find_program(TOLLANE_HOST_OPENSSL openssl REQUIRED)
add_custom_command(
  OUTPUT "${platform_fixtures}/release-private.pem" "${platform_fixtures}/release-public.blob"
         "${platform_fixtures}/openssl.sig"
  COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/embed_release_key.sh" --generate "${platform_fixtures}"
          --out "${platform_fixtures}/unused_key.cpp"
  COMMAND "${TOLLANE_HOST_OPENSSL}" dgst -sha256 -sign "${platform_fixtures}/release-private.pem"
          -out "${platform_fixtures}/openssl.sig" "${platform_message}"
  DEPENDS "${PROJECT_SOURCE_DIR}/cmake/embed_release_key.sh" "${platform_message}"
  COMMENT "Making the OpenSSL key and signature of the platform tests"
  VERBATIM)
tollane_updater_resources(platform_resource_sources platform-tests "${TOLLANE_UPDATER_VERSION}")
tollane_windows_tests(platform
  SOURCES crypto_win32_test.cpp file_ops_win32_test.cpp process_win32_test.cpp
          system_win32_test.cpp
  LIBRARIES tollane_platform tollane_gui tollane_publisher_keys)
target_sources(platform_tests PRIVATE ${platform_resource_sources}
                                      "${platform_fixtures}/openssl.sig")
add_dependencies(platform_tests platform_child)
get_property(platform_helper GLOBAL PROPERTY TOLLANE_HELPER_PROGRAM)
target_compile_definitions(platform_tests PRIVATE
  TOLLANE_PLATFORM_CHILD="Z:$<TARGET_FILE:platform_child>"
  TOLLANE_TEST_PRIVATE_KEY="Z:${platform_fixtures}/release-private.pem"
  TOLLANE_TEST_PUBLIC_BLOB="Z:${platform_fixtures}/release-public.blob"
  TOLLANE_TEST_OPENSSL_SIGNATURE="Z:${platform_fixtures}/openssl.sig"
  TOLLANE_TEST_SIGNED_MESSAGE="Z:${platform_message}"
  TOLLANE_TEST_HELPER_PROGRAM="Z:${platform_helper}"
  TOLLANE_TEST_BUILD_METADATA="Z:${CMAKE_CURRENT_BINARY_DIR}/generated/resources/platform-tests/build-metadata.json"
  TOLLANE_TEST_CURL_LICENSE="Z:${TOLLANE_CURL_LICENSE_FILE}")
