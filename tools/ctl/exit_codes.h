// The exit statuses of dedeza-zivodez-ctl, one table for every command.
//
//   0 kSuccess         done; for `status`: the device is healthy
//   1 kFailed          the command failed; for `status`: degraded (not
//                      connected, the agent idle or not running, errors
//                      since the agent's start)
//   2 kUsage           the command line is wrong (the error names what)
//   3 kNotProvisioned  no provisioned data folder, or one the agent cannot use
//   4 kNeedsRoot       the command needs root (Administrator on Windows)

#ifndef DZ_TOOLS_CTL_EXIT_CODES_H_
#define DZ_TOOLS_CTL_EXIT_CODES_H_

namespace dz::ctl {

inline constexpr int kSuccess = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kNotProvisioned = 3;
inline constexpr int kNeedsRoot = 4;

}  // namespace dz::ctl

#endif  // DZ_TOOLS_CTL_EXIT_CODES_H_
