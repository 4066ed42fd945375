// Handlers of the directory's user channels: "user" (answers to user
// queries), "userChangedEvent", "groupChangedEvent" and "licenseChanged".
// Each Handle takes one raw JSON payload and logs its own failures.
//
// Thread safety: handlers run on the conversation's handle loop, one message
// at a time; the engine they share serialises its own work.

#ifndef DZ_HANDLER_USER_HANDLER_H_
#define DZ_HANDLER_USER_HANDLER_H_

#include <memory>
#include <string_view>

#include "lib/handler/user_sync.h"
#include "lib/websocket/conversation.h"

namespace dz::handler {

// "user": applies the directory's answer.
class User : public websocket::MessageHandlerInterface {
 public:
  explicit User(UserSync& sync) : sync_(sync) {}
  void Handle(std::string_view payload) override;

 private:
  UserSync& sync_;
};

// "userChangedEvent": asks the directory about the one user.
class UserChange : public websocket::MessageHandlerInterface {
 public:
  explicit UserChange(UserSync& sync) : sync_(sync) {}
  void Handle(std::string_view payload) override;

 private:
  UserSync& sync_;
};

// "groupChangedEvent": a full sync request.
class GroupChange : public websocket::MessageHandlerInterface {
 public:
  explicit GroupChange(ISyncService& sync) : SyncService(sync) {}
  void Handle(std::string_view payload) override;

  ISyncService& SyncService;
};

// "licenseChanged": a full sync request when a stored user lost a licence.
class LicenseChanged : public websocket::MessageHandlerInterface {
 public:
  LicenseChanged(ISyncService& sync, db::randomDb& random) : SyncService(sync), random_(random) {}
  void Handle(std::string_view payload) override;

  ISyncService& SyncService;

 private:
  db::randomDb& random_;
};

// The four routes of an approved device, all on `sync`.
websocket::MessageRoute UserRoutes(UserSync& sync);

// The process-wide engine on the process-wide platform, stores, broker,
// SyncCritical, service context and conversation, recording through
// `activities` (which must live for the whole process). The first call
// creates it; later calls return the same engine.
UserSync& GetUserSync(UserActivities& activities);

}  // namespace dz::handler

#endif  // DZ_HANDLER_USER_HANDLER_H_
