# Lists the shared libraries a program loads (ldd: its own and those of its libraries) and checks
# whether a network library is among them: libcurl, libproxy or OpenSSL's libssl.
#   cmake -DPROGRAM=<file> -DEXPECT=absent|present -P check_network_libraries.cmake
# "absent" is the helper's promise; "present" runs the same check on the updater, which links
# them, so that a check that finds nothing cannot pass unnoticed.
if(NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "no program at ${PROGRAM}")
endif()
execute_process(COMMAND ldd "${PROGRAM}" RESULT_VARIABLE result OUTPUT_VARIABLE libraries
                ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT libraries MATCHES "libc\\.so")
  message(FATAL_ERROR "ldd could not list the libraries of ${PROGRAM}: ${errors}${libraries}")
endif()

set(found "")
foreach(pattern "libcurl[^ \t\n]*\\.so" "libproxy[^ \t\n]*\\.so" "libssl\\.so")
  string(REGEX MATCH "${pattern}[^ \t\n]*" match "${libraries}")
  if(match)
    list(APPEND found "${match}")
  endif()
endforeach()

if(EXPECT STREQUAL "absent" AND found)
  message(FATAL_ERROR "${PROGRAM} loads network libraries: ${found}")
elseif(EXPECT STREQUAL "present" AND NOT found)
  message(FATAL_ERROR "${PROGRAM} loads no network library, yet the updater should:\n${libraries}")
elseif(NOT EXPECT MATCHES "^(absent|present)$")
  message(FATAL_ERROR "EXPECT must be absent or present")
endif()
message(STATUS "${PROGRAM}: network libraries ${EXPECT} (${found})")
