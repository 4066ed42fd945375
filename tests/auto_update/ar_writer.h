// Writes "ar" archives member by member, as the upgrade tests craft the
// packages an attacker could: any names, any order.

#ifndef DZ_TESTS_AUTO_UPDATE_AR_WRITER_H_
#define DZ_TESTS_AUTO_UPDATE_AR_WRITER_H_

#include <string>
#include <vector>

#include <fmt/format.h>

namespace dz::testing {

struct ArPart {
  std::string name_field;  // the raw 16-byte name field, blank-padded here
  std::string bytes;
  bool pad = true;  // the padding newline after an odd size
};

inline std::string ArArchive(const std::vector<ArPart>& parts) {
  std::string out = "!<arch>\n";
  for (const ArPart& p : parts) {
    out += fmt::format("{:<16}{:<12}{:<6}{:<6}{:<8}{:<10}`\n", p.name_field, "0", "0", "0",
                       "100644", p.bytes.size());
    out += p.bytes;
    if (p.bytes.size() % 2 == 1 && p.pad) out += '\n';
  }
  return out;
}

}  // namespace dz::testing

#endif  // DZ_TESTS_AUTO_UPDATE_AR_WRITER_H_
