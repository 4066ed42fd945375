#include <windows.h>

#include "tools/ctl/rights.h"

namespace dz::ctl {
namespace {

// Whether the process's token holds the well-known group `group`
// (BUILTIN\Administrators, or the LocalSystem account).
bool TokenHolds(WELL_KNOWN_SID_TYPE group) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!::CreateWellKnownSid(group, nullptr, sid, &size)) return false;
  BOOL member = FALSE;
  return ::CheckTokenMembership(nullptr, sid, &member) && member;
}

}  // namespace

// The data folder is protected for SYSTEM and the Administrators alone, so
// only an elevated administrator (or SYSTEM) can use it; a folder of the
// caller's own is a test's and is never asked about here.
bool HasDataFolderRights(const std::string&) {
  return TokenHolds(WinBuiltinAdministratorsSid) || TokenHolds(WinLocalSystemSid);
}

const char* NeedsRightsMessage() {
  return "needs administrator rights (the data folder is SYSTEM's and the Administrators')";
}

}  // namespace dz::ctl
