// Whether this process may use the data folder: it is root's (Windows:
// SYSTEM's and the Administrators'), and a command run by anyone else would
// fail half-way on a permission error.
//
// Thread safety: free functions without shared state.

#ifndef DZ_TOOLS_CTL_RIGHTS_H_
#define DZ_TOOLS_CTL_RIGHTS_H_

#include <string>

namespace dz::ctl {

// True when this process may read and write `data_folder`: it runs as root
// (Windows: with administrator rights), or the folder, or where it would be
// created, belongs to this process's user (a scratch data folder of
// $PROGRAMDATA).
bool HasDataFolderRights(const std::string& data_folder);

// What a command that lacks those rights prints after "<program> <command>: ".
const char* NeedsRightsMessage();

}  // namespace dz::ctl

#endif  // DZ_TOOLS_CTL_RIGHTS_H_
