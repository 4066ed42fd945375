/*
 * Keeps the run's state in memory under one mutex and rewrites the whole file from it after a
 * change. Started, RecordDial and RecordSessionEnd each take the lock, adjust the fields and end
 * in writeLocked, which expects the lock to be held and writes nothing until Started has filled in
 * the start time.
 */
#include "lib/service/agent_state.h"

#include <fmt/format.h>

#include "lib/base/json.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/files.h"

namespace dz::service {

Status AgentState::Started(WallTime when, int64_t pid, std::string_view version) {
  std::lock_guard lock(mu_);
  started_ = FormatRfc3339(when);
  pid_ = pid;
  version_ = std::string(version);
  dial_.reset();
  connected_since_.reset();
  return writeLocked();
}

Status AgentState::RecordDial(const DialAttempt& attempt) {
  std::lock_guard lock(mu_);
  dial_ = attempt;
  if (attempt.ok) {
    connected_since_ = attempt.time;
  } else {
    connected_since_.reset();
  }
  return writeLocked();
}

Status AgentState::RecordSessionEnd(WallTime when, std::string_view why) {
  std::lock_guard lock(mu_);
  // Without a connected session there is nothing to end, so a repeated call leaves the file and
  // the last result as they are.
  if (!connected_since_) return Ok();
  connected_since_.reset();
  // The copy keeps the address of the ended dial; time, ok and result are replaced.
  DialAttempt ended = dial_.value_or(DialAttempt{});
  ended.time = when;
  ended.ok = false;
  ended.result = fmt::format("the session ended: {}", why);
  dial_ = std::move(ended);
  return writeLocked();
}

Status AgentState::writeLocked() {
  if (path_.empty() || started_.empty()) return Ok();
  OrderedJson out;
  out["started"] = started_;
  out["pid"] = pid_;
  out["version"] = version_;
  if (dial_) {
    OrderedJson dial;
    dial["time"] = FormatRfc3339(dial_->time);
    dial["address"] = dial_->address;
    dial["ok"] = dial_->ok;
    dial["result"] = dial_->result;
    out["dial"] = std::move(dial);
  } else {
    out["dial"] = nullptr;
  }
  out["connected_since"] =
      connected_since_ ? OrderedJson(FormatRfc3339(*connected_since_)) : OrderedJson(nullptr);
  return utils::ReplaceFile(path_, ToJsonText(out) + "\n", 0600);
}

AgentState& GetAgentState() {
  static auto* state = [] {
    auto path = utils::GetDataFolder(kAgentStateFile);
    return new AgentState(path ? *path : std::string());
  }();
  return *state;
}

}  // namespace dz::service
