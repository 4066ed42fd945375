// Activity: short human-readable entries for the directory's activity log.
//
// Every entry is first written to the activity cache (lib/db activityDb), so
// that nothing is lost while the device is offline; the uploader (uploader.h)
// sends cached entries to the directory inside every cloud session.
//
// An entry names an event key of the event table and carries display
// arguments; the template's "[n]" placeholders are filled with them when the
// entry is uploaded (ToMessage), so the directory receives the finished
// sentence.
//
// Thread safety: every function and every method of Recorder and
// atomicSetter may be called from any thread.

#ifndef DZ_ACTIVITY_ACTIVITY_H_
#define DZ_ACTIVITY_ACTIVITY_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/db/activity_db.h"
#include "lib/protocol/messages.h"
#include "lib/utils/config.h"

namespace dz::activity {

// Event keys.
inline constexpr std::string_view kEventUserEnabled = "user_enabled";
inline constexpr std::string_view kEventUserDisabled = "user_disabled";
inline constexpr std::string_view kEventUserRenamed = "user_renamed";
inline constexpr std::string_view kEventUserPrivilegeChanged = "user_privilege_changed";
inline constexpr std::string_view kEventUserSignedOut = "user_signed_out";
inline constexpr std::string_view kEventAgentApproved = "agent_approved";
inline constexpr std::string_view kEventAgentUpgraded = "agent_upgraded";
inline constexpr std::string_view kEventAgentUninstalled = "agent_uninstalled";
inline constexpr std::string_view kEventUserLoginSucceeded = "user_login_succeeded";
inline constexpr std::string_view kEventUserLoginFailed = "user_login_failed";
inline constexpr std::string_view kEventUserCreated = "user_created";
inline constexpr std::string_view kEventUserPasswordUpdated = "user_password_updated";

// The message template of an event key; nullopt for a key outside the table.
std::optional<std::string_view> EventTemplate(std::string_view event);

// The text of a numeric level: 0 "info", 1 "warning", 2 "error", else "".
std::string_view LevelName(int level);

// The label of a privilege word (any letter case): "administrator" gives
// "admin", "sudo" gives "admin (password required sudo)", anything else
// "general user".
std::string PrivilegeLabel(std::string_view privilege);

// A filled template: the text, and how the filling went.
struct FilledTemplate {
  std::string text;
  Status status;
};

// Fills every "[n]" of `tmpl` with args[n]. On failure ("index out of range",
// or a number too large to read) the text is the template unchanged.
FilledTemplate replaceWithArgs(std::string_view tmpl, const std::vector<std::string>& args);

// The upload form of a cached record: the level's text, the time in whole
// milliseconds since the epoch, the actor and the finished sentence. Fails for
// an event key outside the table or a placeholder without an argument.
std::optional<protocol::ActivityMessage> ToMessage(const db::ActivityCtx& record);

// A boolean guarded by a mutex: the "may hold entries not uploaded yet" flag.
class atomicSetter {
 public:
  explicit atomicSetter(bool initial = false) : value_(initial) {}
  void Set(bool value);
  bool Get();
  // Runs `producer` under the mutex and stores its value unless it failed; a
  // Set from another thread therefore lands either before the producer or
  // after the stored value, never lost in between.
  Status Fetch(const std::function<Result<bool>()>& producer);
  // True as soon as the value is true; false when `ctx` ends first.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool value_;
};

// The process-wide pending flag. It starts raised: the cache may hold records
// of an earlier run (a crash, a stop while offline), and with the flag down
// they would wait for the next new record, which may never come.
atomicSetter& PendingActivity();

// Records the service's own events into the activity cache.
class Recorder {
 public:
  using NowFunc = std::function<WallTime()>;

  // `host_name` is the PC's name, shown in the sentences.
  Recorder(
      db::activityDb& cache, atomicSetter& pending, std::string host_name,
      NowFunc now = [] { return WallClock::now(); });

  // Caches `record` and sets the pending flag in every case. A failure is
  // logged "InsertActivityCache: %v" and returned: the record is lost, and
  // whoever reported it is told so.
  Status AddToCache(const db::ActivityCtx& record);

  void AddUserEnabled(std::string_view user);
  void AddUserDisabled(std::string_view user);
  void AddUserRenamed(std::string_view old_name, std::string_view new_name);
  void AddUserPrivilegeChanged(std::string_view user, std::string_view old_privilege,
                               std::string_view new_privilege);
  void AddUserSignedOut(std::string_view user);
  void AddAgentApproved();
  void AddAgentUpgraded(std::string_view version);

  // Records "agent_upgraded" once per new `agent_version`: when the key
  // "agent_version" of `config` does not hold exactly `agent_version` (a
  // missing key counts as different), writes it and records the upgrade; a
  // failed write is logged "utils.SetConfig %v" and records nothing.
  void UpdateIfAgentUpgraded(utils::ConfigStore& config, std::string_view agent_version);

  const std::string& host_name() const { return host_name_; }

 private:
  void addSystemEvent(std::string_view event, std::vector<std::string> args);

  db::activityDb& cache_;
  atomicSetter& pending_;
  const std::string host_name_;
  NowFunc now_;
};

// The process-wide recorder over GetActivityDb() and PendingActivity(); the
// host name is taken from the system facts once, on first use ("" when it
// cannot be had).
Recorder& GetRecorder();

// The process-wide recorder's operations, for the handlers and the sign-in
// channel.
inline Status AddToCache(const db::ActivityCtx& record) { return GetRecorder().AddToCache(record); }
inline void AddUserEnabled(std::string_view user) { GetRecorder().AddUserEnabled(user); }
inline void AddUserDisabled(std::string_view user) { GetRecorder().AddUserDisabled(user); }
inline void AddUserRenamed(std::string_view old_name, std::string_view new_name) {
  GetRecorder().AddUserRenamed(old_name, new_name);
}
inline void AddUserPrivilegeChanged(std::string_view user, std::string_view old_privilege,
                                    std::string_view new_privilege) {
  GetRecorder().AddUserPrivilegeChanged(user, old_privilege, new_privilege);
}
inline void AddUserSignedOut(std::string_view user) { GetRecorder().AddUserSignedOut(user); }
inline void AddAgentApproved() { GetRecorder().AddAgentApproved(); }
inline void AddAgentUpgraded(std::string_view version) { GetRecorder().AddAgentUpgraded(version); }
inline void UpdateIfAgentUpgraded(std::string_view agent_version) {
  GetRecorder().UpdateIfAgentUpgraded(utils::Config(), agent_version);
}

}  // namespace dz::activity

#endif  // DZ_ACTIVITY_ACTIVITY_H_
