// The exit statuses of dedeza-zivodez-ctl, one table for every command (and
// the man page's EXIT STATUS section):
//
//   0  success; for status: the device is healthy
//   1  the command failed; for status: the device is degraded
//   2  usage error (unknown command, bad or missing option)
//   3  not provisioned, or the data folder is unusable
//   4  needs root (Windows: administrator rights)

#ifndef DZ_TOOLS_CTL_EXIT_CODES_H_
#define DZ_TOOLS_CTL_EXIT_CODES_H_

namespace dz::ctl {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotProvisioned = 3;
inline constexpr int kExitNeedsRoot = 4;

}  // namespace dz::ctl

#endif  // DZ_TOOLS_CTL_EXIT_CODES_H_
