# Writes the build metadata of an updater (its resource 302): one line of UTF-8 JSON, without a
# line end, naming the build, its version, the build tools and the SHA-256 of the helper it
# carries. Run at build time, after the helper is linked:
#   cmake -DHELPER=<Tollane.Helper> -DVERSION=<x.y.z> -DTOOLSET=<text> -DCOMPILER=<text>
#         -DOUTPUT=<file> -P BuildMetadata.cmake
foreach(required HELPER VERSION TOOLSET COMPILER OUTPUT)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "BuildMetadata.cmake: ${required} is not set")
  endif()
endforeach()
if(NOT EXISTS "${HELPER}")
  message(FATAL_ERROR "BuildMetadata.cmake: the helper ${HELPER} does not exist")
endif()
file(SIZE "${HELPER}" helper_size)
if(helper_size EQUAL 0)
  message(FATAL_ERROR "BuildMetadata.cmake: the helper ${HELPER} is empty")
endif()

# A JSON string member's value: backslash, quote and control characters escaped.
function(json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REGEX REPLACE "[\r\n\t]" " " text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

file(SHA256 "${HELPER}" helper_sha256)
string(TOLOWER "${helper_sha256}" helper_sha256)
json_string(version "${VERSION}")
json_string(toolset "${TOOLSET}")
json_string(compiler "${COMPILER}")
set(line "{\"kind\":\"zarn-updater-build\",\"production\":true,\"version\":${version},\"protocol\":1,\"toolset\":${toolset},\"compiler\":${compiler},\"helperSha256\":\"${helper_sha256}\"}")

# Written beside the target and renamed, so a build stopped half-way leaves no half line behind.
file(WRITE "${OUTPUT}.tmp" "${line}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
