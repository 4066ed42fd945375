// The agent's own version, as the directory and the data folder know it.
//
// Thread safety: constants only.

#ifndef DZ_UTILS_VERSION_H_
#define DZ_UTILS_VERSION_H_

namespace dz::utils {

inline constexpr char kAgentVersion[] = "1.0.0-00220";

}  // namespace dz::utils

#endif  // DZ_UTILS_VERSION_H_
