# Boost for the Windows cross-build: Asio and Beast as headers only, from the
# link that scripts/build-windows-deps.sh puts into the dependency prefix.
# Asio needs Winsock (ws2_32, and mswsock for AcceptEx and friends) and a
# target Windows version, which the top-level CMakeLists.txt sets for the
# whole build (Windows 10).
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${DZ_WINDOWS_DEPS}/include
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
endif()
set(Boost_FOUND TRUE)
set(Boost_VERSION 1.81.0)
set(Boost_VERSION_STRING 1.81.0)
set(Boost_INCLUDE_DIRS ${DZ_WINDOWS_DEPS}/include)
