// The member list of a Debian package, read from its "ar" archive, and the
// one layout an upgrade package may have.
//
// The signature verifier and the installer read the archive differently:
// debsig-verify looks its members up by exact name ("control.tar.gz",
// "data.tar.gz", ...), while dpkg takes the first "control.tar.*" and the
// first "data.tar.*" it meets. A package carrying more than one member of a
// kind can therefore pass the signature check with one pair and be installed
// from the other. So before anything else the archive must be exactly:
//
//   debian-binary
//   control.tar  control.tar.gz  control.tar.xz  control.tar.zst     (one)
//   data.tar     data.tar.gz     data.tar.xz     data.tar.zst  data.tar.bz2 (one)
//   _gpg<lower-case letters>   signature members, any number, none twice
//
// in that order, nothing else and nothing after the last member. A name may
// end in one "/" (GNU ar's terminator, which dpkg drops too); a name that is
// still not one of the above after that (a second "/", a symbol table, a long
// name table) is refused.
//
// Thread safety: free functions without shared state.

#ifndef DZ_AUTO_UPDATE_DEB_ARCHIVE_H_
#define DZ_AUTO_UPDATE_DEB_ARCHIVE_H_

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace dz::auto_update {

struct ArMember {
  std::string name;  // as the installer reads it: trailing blanks and one "/" dropped
  uint64_t size = 0;
};

// The members of the "ar" archive read from `in` to its end, in order; why
// not when it is no such archive (a bad header, a member running past the
// end, bytes after the last member).
Result<std::vector<ArMember>> ReadArMembers(std::istream& in);

// Ok only for the layout above; the error says what is wrong.
Status CheckDebLayout(const std::vector<ArMember>& members);

// ReadArMembers and CheckDebLayout of the file at `path`.
Status CheckDebPackage(const std::string& path);

}  // namespace dz::auto_update

#endif  // DZ_AUTO_UPDATE_DEB_ARCHIVE_H_
