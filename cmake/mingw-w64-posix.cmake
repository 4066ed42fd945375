# Cross-build for 64-bit Windows with mingw-w64 (GCC, posix thread model, so
# that std::thread and std::mutex exist), linked statically so that the test
# binaries run under Wine without the toolchain's DLLs.
#
# Third-party libraries come from the prefix that scripts/build-windows-deps.sh
# fills (OpenSSL, SQLCipher, GoogleTest, Argon2, the header-only {fmt},
# nlohmann/json and Boost); its
# location is DZ_WINDOWS_DEPS (environment or cache), by default the user's
# cache folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT DZ_WINDOWS_DEPS)
  if(DEFINED ENV{DZ_WINDOWS_DEPS})
    set(DZ_WINDOWS_DEPS $ENV{DZ_WINDOWS_DEPS})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(DZ_WINDOWS_DEPS $ENV{XDG_CACHE_HOME}/dedeza-zivodez/mingw-w64)
  else()
    set(DZ_WINDOWS_DEPS $ENV{HOME}/.cache/dedeza-zivodez/mingw-w64)
  endif()
endif()
set(DZ_WINDOWS_DEPS ${DZ_WINDOWS_DEPS} CACHE PATH "Prefix of the Windows builds of the third-party libraries")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${DZ_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header-only libraries are described by the small package files in
# cmake/windows; OpenSSL and GoogleTest by what their builds installed.
set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/windows)
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/windows)
set(Boost_DIR ${CMAKE_CURRENT_LIST_DIR}/windows)
set(GTest_DIR ${DZ_WINDOWS_DEPS}/lib/cmake/GTest)
set(OPENSSL_ROOT_DIR ${DZ_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
# pkg-config (Argon2, SQLCipher) reads the Windows prefix only, never the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${DZ_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test discovery and ctest run every test binary through Wine, in a Wine
# prefix of the build folder's own (cmake/wine-run.sh).
find_program(DZ_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
