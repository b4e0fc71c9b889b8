set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The libraries scripts/windows-deps cross-builds for the whole program, searched like the sysroot;
# pkg-config reads only their files, never the Linux host's.
if(DEFINED ENV{TAVRIN_WINDOWS_DEPS})
  set(TAVRIN_WINDOWS_PREFIX $ENV{TAVRIN_WINDOWS_DEPS}/prefix)
else()
  set(TAVRIN_WINDOWS_PREFIX $ENV{HOME}/.cache/tavrin/windows-deps/prefix)
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${TAVRIN_WINDOWS_PREFIX})
set(ENV{PKG_CONFIG_LIBDIR} ${TAVRIN_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE)
add_link_options(-static)

# The unit tests run under Wine, in a prefix of the build's own and without a display, so a run
# neither reads nor changes the user's Wine set-up. scripts/test starts and stops the server.
# Without a preloader (Debian ships none) Wine's fixed low mappings now and then collide with a
# randomized one ("failed to map the shared user data") and the process dies at start: hence
# no address randomization for Wine.
find_program(TAVRIN_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(TAVRIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR setarch ${CMAKE_HOST_SYSTEM_PROCESSOR} -R
      env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all DISPLAY=
      WINEDLLOVERRIDES=winemenubuilder.exe,mscoree,mshtml=d ${TAVRIN_WINE})
endif()
