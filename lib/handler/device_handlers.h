// The handlers of the directory's messages about the device itself: status,
// master key, notifications, error codes, commands and upgrade offers.
//
// Each handler parses its payload first; a payload that does not parse is
// logged at error level and has no other effect. What the handlers act on is
// given to them as a DeviceEnv, so that tests pass their own stores and the
// actions owned by other packages (device removal, account tracking, the
// approval activity, self-upgrade) arrive through plain function seams. A
// seam left empty is skipped safely (see DeviceEnv).
//
// Thread safety: handlers run on the conversation's handle loop, one at a
// time; they keep no state of their own.

#ifndef DZ_HANDLER_DEVICE_HANDLERS_H_
#define DZ_HANDLER_DEVICE_HANDLERS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/utils/config.h"
#include "lib/utils/flags.h"
#include "lib/websocket/conversation.h"

namespace dz::handler {

// A user synchronisation with the directory (implemented with the user
// handlers). `locally` true: from the local databases only.
class ISyncService {
 public:
  virtual ~ISyncService() = default;
  virtual Status SyncUser(bool locally) = 0;
};

// Receives an upgrade offer's outcome, on whichever thread ran it.
using UpdateDoneFn = std::function<void(const Status&)>;
// Starts handling an upgrade offer and returns without waiting for it: the
// download must not hold the handle loop. `done` gets the outcome.
using UpdateFn =
    std::function<void(std::string_view major, std::string_view minor, std::string_view hotfix,
                       std::string_view build_number, std::string_view url,
                       std::string_view checksum, UpdateDoneFn done)>;

struct DeviceEnv {
  utils::DeviceStatusStore* status = nullptr;  // required
  utils::FlagWatcher* flags = nullptr;         // required
  // Ends the current cloud session (the supervisor reconnects).
  std::function<void()> close_connection;
  // Decrypts the directory's meta key into the master key holder.
  std::function<Status(std::string_view base64_key)> decrypt_master_key;
  // Device removal. Empty: logged at error level, nothing removed.
  std::function<void()> do_quit;
  // Records the local accounts for a later removal. Empty: skipped.
  std::function<Status()> track;
  // The "agent_approved" activity. Empty: skipped.
  std::function<void()> add_agent_approved;
  // Self-upgrade. Empty: the offer is refused with a logged error.
  UpdateFn update;
};

class Dummy : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view payload) override;
};

class DeviceStatus : public websocket::MessageHandlerInterface {
 public:
  explicit DeviceStatus(std::shared_ptr<const DeviceEnv> env) : env_(std::move(env)) {}
  void Handle(std::string_view payload) override;

 private:
  std::shared_ptr<const DeviceEnv> env_;
};

class DeviceMetaKey : public websocket::MessageHandlerInterface {
 public:
  explicit DeviceMetaKey(std::shared_ptr<const DeviceEnv> env) : env_(std::move(env)) {}
  void Handle(std::string_view payload) override;

 private:
  std::shared_ptr<const DeviceEnv> env_;
};

class NotifyDevice : public websocket::MessageHandlerInterface {
 public:
  // `sync_service` may be null (during the initial exchange).
  NotifyDevice(std::shared_ptr<const DeviceEnv> env, std::shared_ptr<ISyncService> sync_service)
      : env_(std::move(env)), SyncService(std::move(sync_service)) {}
  void Handle(std::string_view payload) override;

 private:
  std::shared_ptr<const DeviceEnv> env_;
  std::shared_ptr<ISyncService> SyncService;
};

class Error : public websocket::MessageHandlerInterface {
 public:
  explicit Error(std::shared_ptr<const DeviceEnv> env) : env_(std::move(env)) {}
  void Handle(std::string_view payload) override;

 private:
  void setDeviceStatusAndDoQuit(const std::string& status);
  std::shared_ptr<const DeviceEnv> env_;
};

class Command : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view payload) override;
};

class DeviceUpgrade : public websocket::MessageHandlerInterface {
 public:
  explicit DeviceUpgrade(std::shared_ptr<const DeviceEnv> env) : env_(std::move(env)) {}
  void Handle(std::string_view payload) override;

 private:
  std::shared_ptr<const DeviceEnv> env_;
};

}  // namespace dz::handler

#endif  // DZ_HANDLER_DEVICE_HANDLERS_H_
