// The status view's words for an operator: what a device status means and
// what to do next, what the last attempt to reach the directory says, and
// ages of past events.
//
// Thread safety: pure functions.

#ifndef DZ_TOOLS_CTL_STATUS_WORDS_H_
#define DZ_TOOLS_CTL_STATUS_WORDS_H_

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/time.h"

namespace dz::ctl {

struct StatusWord {
  std::string meaning;
  std::string next_step;
};

// Every status word the agent stores, and a line for any other word.
StatusWord DescribeStatus(std::string_view status);

// The statuses in which the agent starts no thread and stays idle.
bool IsIdleStatus(std::string_view status);

// The agent's record of a dial attempt (agent_state.json) in words: which
// step failed and what usually causes it.
std::string ExplainDial(bool ok, std::string_view result);

// The instant of an RFC 3339 text as the agent writes it
// ("2026-12-15T02:12:21Z", "2026-12-15T03:12:21+01:00"); nullopt for any
// other text.
std::optional<WallTime> ParseRfc3339(std::string_view text);

// "12 s ago", "5 min ago", "3 h ago", "2 days ago"; "in the future" for a
// negative age (a clock that was set back).
std::string Age(Duration age);

}  // namespace dz::ctl

#endif  // DZ_TOOLS_CTL_STATUS_WORDS_H_
