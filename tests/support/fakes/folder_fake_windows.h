// The test fake of a folder's access-list calls
// (lib/utils/folder_security_calls_windows.h): Wine accepts a list and keeps
// nothing, so this keeps each list set (and whether it was protected from
// inheritance) in memory, by full path with letter case ignored; a path
// never set reads as the machine's own call answers.
//
// In the test build of the agent and ctl the state comes from
// <exe folder>\wine-fakes\folder.json:
//   {"private_folders": ["C:\\ProgramData\\Brevane\\DizaVezereraDered"]}
// each of which starts with the list provisioning sets (SYSTEM and
// Administrators, protected), since Wine kept none of what ctl wrote. A
// missing file leaves the real calls in place.
//
// Test binaries only: never linked into a product executable.

#ifndef DZ_TESTS_SUPPORT_FAKES_FOLDER_FAKE_WINDOWS_H_
#define DZ_TESTS_SUPPORT_FAKES_FOLDER_FAKE_WINDOWS_H_

#include <string>

#include "lib/base/error.h"

namespace dz::testing {

class ScopedFolderSecurityFake {
 public:
  ScopedFolderSecurityFake();
  ~ScopedFolderSecurityFake();
  ScopedFolderSecurityFake(const ScopedFolderSecurityFake&) = delete;
  ScopedFolderSecurityFake& operator=(const ScopedFolderSecurityFake&) = delete;
};

// Installs the fake for the rest of the process, with the state of a JSON
// text in the form above.
Status InstallFolderFakeFromJson(const std::string& json_text);

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_FAKES_FOLDER_FAKE_WINDOWS_H_
