# The agent's one version, read from lib/utils/version.h, where a release
# raises the build number: "1.0.0-00220" gives
#   DZ_AGENT_VERSION  1.0.0-00220  (the .deb's version: upstream 1.0.0, revision 00220)
#   DZ_VERSION_MAJOR/MINOR/PATCH  1 0 0
#   DZ_VERSION_BUILD  00220, DZ_VERSION_BUILD_NUMBER  220
#   DZ_MSI_VERSION    1.0.220      (an installer version has three numbers)
file(STRINGS ${CMAKE_SOURCE_DIR}/lib/utils/version.h dz_version_line REGEX "kAgentVersion\\[\\] =")
if(NOT dz_version_line MATCHES "\"(([0-9]+)\\.([0-9]+)\\.([0-9]+)-(0*([0-9]+)))\"")
  message(FATAL_ERROR "no agent version MAJOR.MINOR.PATCH-BUILD in lib/utils/version.h")
endif()
set(DZ_AGENT_VERSION ${CMAKE_MATCH_1})
set(DZ_VERSION_MAJOR ${CMAKE_MATCH_2})
set(DZ_VERSION_MINOR ${CMAKE_MATCH_3})
set(DZ_VERSION_PATCH ${CMAKE_MATCH_4})
set(DZ_VERSION_BUILD ${CMAKE_MATCH_5})
set(DZ_VERSION_BUILD_NUMBER ${CMAKE_MATCH_6})
set(DZ_MSI_VERSION ${DZ_VERSION_MAJOR}.${DZ_VERSION_MINOR}.${DZ_VERSION_BUILD_NUMBER})
