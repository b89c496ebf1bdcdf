# Cross-builds for Windows with Debian's mingw-w64 "-posix" compilers (the
# "-win32" ones lack std::thread). Pick the architecture with
# -DKESTRUNE_WIN_ARCH=i686 (default) or x86_64; the variable is passed on to
# try_compile projects so checks see the same compilers.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT KESTRUNE_WIN_ARCH)
  set(KESTRUNE_WIN_ARCH "$ENV{KESTRUNE_WIN_ARCH}")
endif()
if(NOT KESTRUNE_WIN_ARCH)
  set(KESTRUNE_WIN_ARCH i686)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRUNE_WIN_ARCH)
set(CMAKE_SYSTEM_PROCESSOR ${KESTRUNE_WIN_ARCH})

set(_triple ${KESTRUNE_WIN_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot and from the prefixes
# named in CMAKE_PREFIX_PATH (the cross-built libraries), never from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Everything static, so the executables need only the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# A release executable ships without its symbol table.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
