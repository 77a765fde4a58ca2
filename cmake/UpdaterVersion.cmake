# The updater's own version (TOLLANE_UPDATER_VERSION) and the source file that carries it.

# Stops configuring unless `version` is three dot-separated decimal parts, each 0..65535 without
# leading zeros (the form every updater manifest gives its version in).
function(tollane_check_updater_version version)
  if(NOT version MATCHES "^(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?)$")
    message(FATAL_ERROR "TOLLANE_UPDATER_VERSION \"${version}\" is not a version: expected three "
                        "dot-separated decimal parts 0..65535 without leading zeros, such as 1.1.5")
  endif()
  foreach(part ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
    if(part GREATER 65535)
      message(FATAL_ERROR "TOLLANE_UPDATER_VERSION \"${version}\": the part ${part} is larger "
                          "than 65535")
    endif()
  endforeach()
endfunction()

# Configures into `output` the source file that defines build::kUpdaterVersion as `version`.
function(tollane_updater_version_source output version)
  tollane_check_updater_version("${version}")
  set(TOLLANE_CONFIGURED_VERSION "${version}")
  configure_file("${PROJECT_SOURCE_DIR}/src/core/updater_version.cpp.in" "${output}" @ONLY)
endfunction()
