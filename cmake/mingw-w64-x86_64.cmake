# Cross-compiles Tollane for Windows x64 with Debian's mingw-w64 toolchain (the "posix" thread
# model, which gives std::thread and std::mutex). The programs are linked statically: they need no
# libgcc, libstdc++ or winpthread DLL next to them. Programs run on the build machine through
# scripts/wine-run.sh (CMAKE_CROSSCOMPILING_EMULATOR), which is how CTest runs the tests.
#
# The Windows dependencies (static libcurl with Schannel, GoogleTest) come from the cache that
# scripts/setup-windows.sh builds: -DTOLLANE_WIN_DEPS=<cache>, or the environment variable of the
# same name, or <repo>/out/win-deps.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TOLLANE_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TOLLANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLLANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLLANE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TOLLANE_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOLLANE_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

get_filename_component(_tollane_repo "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT TOLLANE_WIN_DEPS)
  if(DEFINED ENV{TOLLANE_WIN_DEPS} AND NOT "$ENV{TOLLANE_WIN_DEPS}" STREQUAL "")
    set(TOLLANE_WIN_DEPS "$ENV{TOLLANE_WIN_DEPS}")
  else()
    set(TOLLANE_WIN_DEPS "${_tollane_repo}/out/win-deps")
  endif()
endif()
# try_compile projects read this file again; hand the cache location on to them.
set(ENV{TOLLANE_WIN_DEPS} "${TOLLANE_WIN_DEPS}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLLANE_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLLANE_MINGW_TRIPLE} "${TOLLANE_WIN_DEPS}/prefix")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Prefer the static archives (libfoo.a) over import libraries (libfoo.dll.a).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib .dll.a)

# No runtime DLLs: a program missing one exits silently under Wine (status 53).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR "${_tollane_repo}/scripts/wine-run.sh")

# pkg-config sees the dependency cache only, never the build host's Linux packages.
set(ENV{PKG_CONFIG_LIBDIR} "${TOLLANE_WIN_DEPS}/prefix/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
