/*
 * Remembers which tracked accounts were enabled and uses that record when the agent quits the
 * machine. Track writes the state of the tracked accounts and of the built-in administrator to a
 * JSON file, once. DoQuit cleans up the user settings and, if no enabled administrator besides the
 * service account is left, enables the disabled administrators and then applies the recorded
 * states. Track has to run before the accounts are changed, since DoQuit can only restore what the
 * file holds.
 */
#include "lib/quit_manager/quit_manager.h"
#include "lib/base/path.h"
#include "lib/logger/components.h"

#include <filesystem>

#include "lib/base/json.h"
#include "lib/logger/logger.h"
#include "lib/user/context/user_ctx.h"
#include "lib/user/platform/platform.h"
#include "lib/utils/files.h"
#include "lib/utils/service_context.h"

namespace dz::quit_manager {

namespace {

DZ_PACKAGE_LOGGER(Log, "lib_quit_manager")

constexpr char kTrackingFile[] = "quit_manager";

// An account "Administrator" that was disabled gives
// {"user_map":{"Administrator":{"enabled":false}}}. The explicit object keeps an empty map as {}
// and not null.
OrderedJson toJson(const QuitManagerRecord& record) {
  OrderedJson map = OrderedJson::object();
  for (const auto& [name, ctx] : record.UserMap) map[name] = OrderedJson{{"enabled", ctx.Enabled}};
  return OrderedJson{{"user_map", map}};
}

// Fills out entry by entry, so after a failure it may hold some accounts; readTracking then
// discards the record. A missing or null "user_map" reads as no accounts.
Status fromJson(const Json& json, QuitManagerRecord& out) {
  if (!json.is_object()) return Fail(Error("json: cannot unmarshal non-object into QuitManager"));
  const Json* map = FindField(json, "user_map");
  if (map == nullptr || map->is_null()) return Ok();
  if (!map->is_object())
    return Fail(Errorf("json: cannot unmarshal {} into field user_map", map->type_name()));
  // A null entry, or one without "enabled", still adds the account, with the state a new
  // UserContext starts with.
  for (const auto& [name, value] : map->items()) {
    UserContext ctx;
    if (value.is_object()) {
      if (Status st = JsonReader(value).Field("enabled", ctx.Enabled).status(); !st) return st;
    } else if (!value.is_null()) {
      return Fail(Errorf("json: cannot unmarshal {} into UserContext", value.type_name()));
    }
    out.UserMap[name] = ctx;
  }
  return Ok();
}

}  // namespace

QuitManager::QuitManager(user::UserInterface& users, utils::ISystemLock& lock, Context ctx,
                         Options options)
    : users_(users), lock_(lock), ctx_(std::move(ctx)), options_(std::move(options)) {}

// Track and readTracking both get the path here, so that writer and reader use the same file.
Result<std::string> QuitManager::trackingPath() { return options_.resolve(kTrackingFile); }

Status QuitManager::Track() {
  auto path = trackingPath();
  if (!path) return Fail(path.error());
  std::error_code ec;
  // exists returns false both for a missing file and for a failed check; only ec tells them apart.
  // The check below therefore has to precede any writing, or a failed check could replace the
  // first record with later states.
  if (std::filesystem::exists(PathFromUtf8(*path), ec))
    return Ok();  // recorded once, at the first approval
  if (ec) return Fail(Wrapf(SysError(ec.value()), "stat {} ({})", *path, SysError(ec.value())));

  QuitManagerRecord record;
  // An account that is missing or cannot be queried is skipped and left out of the record, so
  // recoverTracked will not touch it by that name.
  for (const std::string& name : options_.tracked_accounts) {
    auto exists = users_.IsExists(name);
    if (!exists) {
      LOG_ERROR(Log(), "user.IsExists failed {}", exists.error());
      continue;
    }
    if (!*exists) {
      LOG_INFO(Log(), "quit_manager track for {} not exists", name);
      continue;
    }
    auto enabled = users_.GetEnabled(name);
    if (!enabled) {
      LOG_ERROR(Log(), "user.GetEnabled failed {}", enabled.error());
      continue;
    }
    record.UserMap[name] = UserContext{*enabled};
  }
  // Runs after the loop so that its entry replaces one the loop stored under the same name.
  trackBuiltinAdministrator(record);
  // Written even when no account was recorded: the file's existence is what stops later calls from
  // recording again.
  return utils::ReplaceFile(*path, ToJsonText(toJson(record)), 0600);
}

// Nothing is changed unless the critical section is entered. Settings are cleaned up for every
// listed user even if the accounts are then left alone.
void QuitManager::DoQuit() {
  user::CriticalSection critical(lock_, Log());
  if (!critical.Enter(ctx_)) return;

  auto names = users_.List();
  if (!names) return;
  // The result is dropped on purpose, so one failed cleanup does not keep the remaining users from
  // theirs.
  for (const std::string& name : *names) (void)users_.CleanupUserSetting(name);

  auto admins = getAdmins();
  if (!admins) {
    LOG_ERROR(Log(), "DoQuit: getAdmins failed, {}", admins.error());
    return;
  }
  // One enabled administrator is enough to stop here, with no account enabled or restored. The
  // service account does not count as such an administrator.
  for (const auto& [name, enabled] : *admins) {
    if (enabled && !users_.SameUsername(name, user_context::kServiceAccount)) {
      LOG_INFO(Log(), "DoQuit: There's an enabled admin ({}), skip", name);
      return;
    }
  }
  LOG_INFO(Log(), "DoQuit: There's no enabled admin, do quit");
  // The order matters, as the recorded state has the last word. With alice and Administrator both
  // disabled and Administrator recorded as false, the first call enables both and the second
  // disables Administrator again, leaving alice enabled.
  enableAdmins(*admins);
  recoverTracked();
}

// The built-in administrator is recorded under the name it has today, found
// by what the system makes it rather than by a name that a language or a
// policy may have changed.
void QuitManager::trackBuiltinAdministrator(QuitManagerRecord& record) {
  auto admin = users_.GetBuiltinAdministrator();
  if (!admin) {
    LOG_ERROR(Log(), "user.GetBuiltinAdministrator failed {}", admin.error());
    return;
  }
  if (!admin->has_value()) return;
  record.UserMap[(*admin)->name] = UserContext{(*admin)->enabled};
}

// The platform never changes its built-in administrator through SetEnabled;
// removal alone restores it, through its own call.
Status QuitManager::setEnabled(const std::string& name, bool enabled) {
  // If this lookup fails or finds nothing, the name is treated as an ordinary account and goes to
  // SetEnabled.
  auto admin = users_.GetBuiltinAdministrator();
  if (admin && admin->has_value() && users_.SameUsername((*admin)->name, name)) {
    return users_.SetBuiltinAdministratorEnabled(enabled);
  }
  return users_.SetEnabled(name, enabled);
}

// Maps each administrator to whether it is enabled. Only a failed account list fails the call; an
// account whose group or state cannot be read is logged and left out, so DoQuit neither stops for
// it nor enables it.
Result<std::map<std::string, bool>> QuitManager::getAdmins() {
  std::map<std::string, bool> admins;
  auto names = users_.List();
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    auto is_admin = users_.IsUserInAdminGroup(name);
    if (!is_admin) {
      LOG_ERROR(Log(), "enableAdmins: IsUserInAdminGroup for {} failed, {}", name,
                is_admin.error());
      continue;
    }
    if (!*is_admin) continue;
    auto enabled = users_.GetEnabled(name);
    if (!enabled) {
      LOG_ERROR(Log(), "enableAdmins: GetEnabled for {} failed, {}", name, enabled.error());
      continue;
    }
    admins[name] = *enabled;
  }
  // The built-in administrator is one too, though the account list leaves it
  // out: enabled, it is the administrator the machine is left with.
  auto builtin = users_.GetBuiltinAdministrator();
  if (!builtin) {
    LOG_ERROR(Log(), "enableAdmins: GetBuiltinAdministrator failed, {}", builtin.error());
  } else if (builtin->has_value()) {
    // Assignment, not insertion: if the list did contain this account, the state found here wins.
    admins[(*builtin)->name] = (*builtin)->enabled;
  }
  return admins;
}

// Goes through setEnabled because the map can contain the built-in administrator, which needs its
// own call. A failure is logged and the next account is still tried.
void QuitManager::enableAdmins(const std::map<std::string, bool>& admins) {
  for (const auto& [name, enabled] : admins) {
    if (enabled) continue;
    LOG_INFO(Log(), "enableAdmins: re-enable {}", name);
    if (Status st = setEnabled(name, true); !st) {
      LOG_ERROR(Log(), "enableAdmins: SetEnabled for {} failed, {}", name, st.error());
    }
  }
}

Result<QuitManagerRecord> QuitManager::readTracking() {
  auto path = trackingPath();
  if (!path) return Fail(path.error());
  auto json = utils::ReadFileToJson(*path);
  if (!json) return Fail(json.error());
  QuitManagerRecord record;
  if (Status st = fromJson(*json, record); !st) return Fail(st.error());
  return record;
}

void QuitManager::recoverTracked() {
  auto tracked = readTracking();
  if (!tracked) {
    LOG_ERROR(Log(), "recoverTracked: ReadFileToStruct failed, {}", tracked.error());
    return;
  }
  for (const auto& [name, ctx] : tracked->UserMap) {
    // The doubled braces print literal ones, so true is logged as {true}.
    std::string shown = fmt::format("{{{}}}", ctx.Enabled);
    LOG_INFO(Log(), "DoQuitRecover for {}, {}", name, shown);
    if (Status st = setEnabled(name, ctx.Enabled); !st) {
      LOG_ERROR(Log(), "DoQuitRecover for {}, {} failed {}", name, shown, st.error());
    }
  }
}

// The instance is built on the first call, and the language makes that initialisation thread-safe.
// If the platform names no built-in administrator, tracked_accounts stays empty and Track relies
// on trackBuiltinAdministrator alone.
QuitManager& GetQuitManager() {
  static QuitManager instance = [] {
    QuitManager::Options options;
    if (std::string_view name = user::platform::BuiltinAdministrator(); !name.empty()) {
      options.tracked_accounts.emplace_back(name);
    }
    return QuitManager(user::platform::GetUserInterface(), user::SyncCritical(),
                       utils::ServiceContext(), std::move(options));
  }();
  return instance;
}

}  // namespace dz::quit_manager
