# Portable code, the window's logic included, joins paths with the platform's separator: only an
# implementation directory src/platform/<os>/ may give platform::kPathSeparator its value, so
# that another platform's build reuses everything else unchanged.
# Run with -DSOURCE_DIR=<the repository's src directory>.
file(GLOB_RECURSE sources "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
set(offenders "")
foreach(source IN LISTS sources)
  file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
  if(relative MATCHES "^platform/[^/]+/")
    continue()
  endif()
  file(STRINGS "${source}" definitions REGEX "kPathSeparator[ \t]*=")
  if(definitions)
    list(APPEND offenders "${relative}: ${definitions}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " listed)
  message(FATAL_ERROR "the path separator is fixed outside src/platform/<os>/:\n  ${listed}")
endif()
