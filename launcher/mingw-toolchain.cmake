# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
# The compiler can be overridden with -DCMAKE_CXX_COMPILER=<path>.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QRN_MINGW_TRIPLET x86_64-w64-mingw32)
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${QRN_MINGW_TRIPLET}-g++)
endif()
if(NOT CMAKE_RC_COMPILER)
  set(CMAKE_RC_COMPILER ${QRN_MINGW_TRIPLET}-windres)
endif()

# Headers and libraries come from the mingw sysroot only, never from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QRN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
