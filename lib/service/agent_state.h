// The agent's own account of this run, for the operator's `ctl status`: when
// it started (errors before that belong to an earlier run), its process and
// version, and the last attempt to reach the directory in words (which host
// and port, and how far it got: name resolution, TCP, TLS verification, the
// HTTP upgrade, or the directory closing the session).
//
// Kept in the data folder as "agent_state.json" and rewritten whole and
// atomically on every change, so a reader sees the old or the new content,
// never a mix. It holds nothing secret.
//
//   {"started": RFC 3339, "pid": 1234, "version": "1.0.0-00220",
//    "dial": {"time": RFC 3339, "address": "host:port", "ok": true|false,
//             "result": "connected" | the failure in words},
//    "connected_since": RFC 3339 | null}
//
// Thread safety: every member may be called from any thread.

#ifndef DZ_SERVICE_AGENT_STATE_H_
#define DZ_SERVICE_AGENT_STATE_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/time.h"

namespace dz::service {

inline constexpr std::string_view kAgentStateFile = "agent_state.json";

struct DialAttempt {
  WallTime time;
  std::string address;  // the directory's host:port as configured
  bool ok = false;
  std::string result;  // "connected", or what failed
};

class AgentState {
 public:
  // `path` is the file; nothing is written until Started.
  explicit AgentState(std::string path) : path_(std::move(path)) {}

  // The run begins: a new file with no attempt yet.
  Status Started(WallTime when, int64_t pid, std::string_view version);
  Status RecordDial(const DialAttempt& attempt);
  // The session that RecordDial reported connected has ended; `why` in words.
  Status RecordSessionEnd(WallTime when, std::string_view why);

 private:
  Status writeLocked();

  const std::string path_;
  std::mutex mu_;
  std::string started_, version_;
  int64_t pid_ = 0;
  std::optional<DialAttempt> dial_;
  std::optional<WallTime> connected_since_;
};

// The process-wide state file in the data folder (a folder that cannot be
// resolved gives a file that is never written).
AgentState& GetAgentState();

}  // namespace dz::service

#endif  // DZ_SERVICE_AGENT_STATE_H_
