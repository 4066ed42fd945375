// The uid range of normal (human) accounts, UID_MIN..UID_MAX of login.defs.
// Accounts outside it (root, daemons, nobody) are system accounts, which no
// directory user is ever signed into.

#ifndef DZ_BASE_UID_RANGE_H_
#define DZ_BASE_UID_RANGE_H_

#include <cstdint>
#include <string_view>

namespace dz {

inline constexpr int64_t kDefaultUidMin = 1000;
inline constexpr int64_t kDefaultUidMax = 60000;

struct UidRange {
  int64_t min = kDefaultUidMin;
  int64_t max = kDefaultUidMax;
  bool Contains(int64_t uid) const { return uid >= min && uid <= max; }
};

// UID_MIN and UID_MAX of a login.defs text ("KEY value" lines, '#' comments);
// a key that is missing or not a whole number keeps its default.
UidRange ParseUidRange(std::string_view login_defs);

}  // namespace dz

#endif  // DZ_BASE_UID_RANGE_H_
