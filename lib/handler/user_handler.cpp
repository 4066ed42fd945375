/*
 * Feeds the directory's messages about users, groups and licences into one UserSync engine. The
 * traffic forms a loop: a change event leads to a query on the user channel, and the answer comes
 * back to User, which hands it to the engine together with the stored rows. UserChange asks about
 * a single user, while GroupChange and LicenseChanged request a full sync. The handlers hold the
 * engine by reference, so it must outlive the routes.
 */
#include "lib/handler/user_handler.h"

#include "lib/handler/handler_log.h"
#include "lib/protocol/channels.h"
#include "lib/user/platform/platform.h"
#include "lib/utils/service_context.h"

namespace dz::handler {

namespace {

// Malformed JSON and JSON that does not fit the record both come back as a failed status; `out` is
// meant for use only on success.
template <typename Record>
Status parse(std::string_view payload, Record& out) {
  auto json = ParseJson(payload);
  if (!json) return Fail(json.error());
  return protocol::FromJson(*json, out);
}

}  // namespace

void User::Handle(std::string_view payload) {
  protocol::UserInfos answer;
  if (Status st = parse(payload, answer); !st) {
    LOG_ERROR(Log(), "fail to parse user ({})", st.error());
    return;
  }
  // The removals that syncUsers decides point into these rows, so they must stay alive and unmoved
  // until it returns. If the listing fails, the whole answer is dropped.
  auto rows = sync_.verifier().ListUsers();
  if (!rows.status) {
    LOG_ERROR(Log(), "fail to ListUsers ({})", rows.status.error());
    return;
  }
  sync_.syncUsers(rows.rows, answer.NotFound, answer.Forbidden, answer.Users, answer.IdType);
}

void UserChange::Handle(std::string_view payload) {
  protocol::UserChangeMessage change;
  if (Status st = parse(payload, change); !st) {
    LOG_ERROR(Log(), "Fail to parse user change: {}", st.error());
    return;
  }
  protocol::GetUsers query;
  // A stored user is asked about by ID with the version held here, an unknown one by name; any
  // other store error ends the handling without a query.
  auto stored = sync_.verifier().GetByUserID(change.UserID);
  if (stored) {
    query = {.Users = {{stored->UserID, stored->Version}},
             .IdType = std::string(protocol::kIdTypeID)};
  } else if (Is(stored.error(), db::ErrUserNotFound())) {
    // Tested before the existence check, which a machine's own guest account could pass.
    if (sync_.users().SameUsername(change.Username, "guest")) return;
    auto present = sync_.users().IsExists(change.Username);
    if (!present) {
      LOG_ERROR(Log(), "user IsExists failed {}", present.error());
      return;
    }
    // Neither stored nor a local account: the change does not concern this machine.
    if (!*present) return;
    // Version 0 because no row is stored; SyncUser sends the same for local accounts without one.
    query = {.Users = {{change.Username, 0}}, .IdType = std::string(protocol::kIdTypeUsername)};
  } else {
    LOG_ERROR(Log(), "GetByUserID failed {}", stored.error());
    return;
  }
  // This only queues the query. The answer arrives later as a separate message for User.
  if (Status st = sync_.send()(protocol::kChannelUser, protocol::ToJson(query)); !st) {
    LOG_ERROR(Log(), "Failed to buffer response '{}'", st.error());
  }
}

void GroupChange::Handle(std::string_view payload) {
  protocol::GroupChangeMessage change;
  if (Status st = parse(payload, change); !st) {
    LOG_ERROR(Log(), "Fail to parse group change: {}", st.error());
    return;
  }
  if (Status st = SyncService.SyncUser(false); !st)
    LOG_ERROR(Log(), "Fail to do Sync, {}", st.error());
}

void LicenseChanged::Handle(std::string_view payload) {
  protocol::LicenseChangedMessage change;
  if (Status st = parse(payload, change); !st) {
    LOG_ERROR(Log(), "Fail to parse license change: {}", st.error());
    return;
  }
  if (change.UnassignedList.empty()) return;
  auto rows = random_.ListUsers();
  // Stays true when the listing fails: without the rows nobody can tell whether a stored user is
  // affected, so the sync runs to be sure.
  bool sync = true;
  if (!rows.status) {
    LOG_ERROR(Log(), "Fail to list users, {}", rows.status.error());
  } else {
    // With stored IDs a and b, a list of b and c leads to a sync, while c alone does not.
    sync = anyCommonUser(rows.rows, change.UnassignedList);
  }
  if (!sync) return;
  if (Status st = SyncService.SyncUser(false); !st)
    LOG_ERROR(Log(), "Fail to do Sync, {}", st.error());
}

websocket::MessageRoute UserRoutes(UserSync& sync) {
  return websocket::MessageRoute{
      {std::string(protocol::kChannelUser), std::make_shared<User>(sync)},
      {std::string(protocol::kChannelUserChangedEvent), std::make_shared<UserChange>(sync)},
      {std::string(protocol::kChannelGroupChangedEvent), std::make_shared<GroupChange>(sync)},
      {std::string(protocol::kChannelLicenseChanged),
       std::make_shared<LicenseChanged>(sync, sync.random())},
  };
}

UserSync& GetUserSync(UserActivities& activities) {
  // Built once, so only the first call's `activities` is used; a different one passed later is
  // ignored.
  static UserSync instance(
      UserSync::Deps{.users = user::platform::GetUserInterface(),
                     .verifier = db::GetVerifierDb(),
                     .random = db::GetRandomDb(),
                     .broker = login_manager::GetLoginManager(),
                     .activities = activities,
                     .lock = user::SyncCritical(),
                     .ctx = utils::ServiceContext(),
                     .send = [](std::string_view channel, const OrderedJson& payload) {
                       // The conversation is looked up at each send, not when the engine is built.
                       return websocket::GetConversation().BufferResponse(channel, payload);
                     }});
  return instance;
}

}  // namespace dz::handler
