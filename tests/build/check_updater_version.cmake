# TOLLANE_UPDATER_VERSION is checked when configuring: good versions pass, every malformed one
# stops the configuration. Each case runs the check in a child cmake, as a configuration would.
#   cmake -DSOURCE_DIR=<project> -P check_updater_version.cmake
set(good "1.1.5" "0.0.0" "65535.65535.65535" "10.200.3000")
set(bad "01.1.5" "1.01.5" "1.1.05" "1.1" "1.1.5.0" "65536.0.0" "1.65536.0" "1.a.5" " 1.1.5"
        "1.1.5 " "999999.0.0" "-1.1.5" "1..5" "")
set(script "${CMAKE_CURRENT_BINARY_DIR}/check_one_updater_version.cmake")
file(WRITE "${script}" "include(\"${SOURCE_DIR}/cmake/UpdaterVersion.cmake\")\n"
                       "tollane_check_updater_version(\"\${V}\")\n")
set(failures "")
foreach(expectation good bad)
  foreach(version IN LISTS ${expectation})
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DV=${version}" -P "${script}"
                    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
    if(expectation STREQUAL "good" AND NOT result EQUAL 0)
      list(APPEND failures "\"${version}\" refused: ${errors}")
    elseif(expectation STREQUAL "bad" AND (result EQUAL 0 OR NOT errors MATCHES "TOLLANE_UPDATER_VERSION"))
      list(APPEND failures "\"${version}\" accepted")
    endif()
  endforeach()
endforeach()
if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
