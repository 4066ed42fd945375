# {fmt} for the Windows cross-build: header-only, from the headers that
# scripts/build-windows-deps.sh copies into the dependency prefix (the host's
# compiled library is a Linux one).
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${DZ_WINDOWS_DEPS}/include
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
set(fmt_FOUND TRUE)
