# nlohmann/json for the Windows cross-build, from the headers that
# scripts/build-windows-deps.sh copies into the dependency prefix (never
# /usr/include itself, whose C library headers are the host's).
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${DZ_WINDOWS_DEPS}/include)
endif()
set(nlohmann_json_FOUND TRUE)
