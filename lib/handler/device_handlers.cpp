/*
 * Turns the directory's messages about this device into actions on a shared DeviceEnv: storing a
 * status, raising a flag, removing the device, closing the connection or starting an upgrade. A
 * flag is raised only after the step it announces has succeeded, so whoever watches it can count
 * on the stored status or the decrypted key. The environment's optional functions are tested
 * before each call, while `status` and `flags` are used without a test and must be set.
 */
#include "lib/handler/device_handlers.h"

#include "lib/crypto/wipe.h"
#include "lib/handler/handler_log.h"
#include "lib/protocol/messages.h"

namespace dz::handler {
namespace {

// Reports nothing back, so callers carry on the same way whether or not a removal function was
// set.
void DoQuit(const DeviceEnv& env) {
  if (!env.do_quit) {
    LOG_ERROR(Log(), "device removal is not available; local accounts left as they are");
    return;
  }
  env.do_quit();
}

void CloseConnection(const DeviceEnv& env) {
  if (env.close_connection) env.close_connection();
}

}  // namespace

void Dummy::Handle(std::string_view) { LOG_DEBUG(Log(), "Handle Dummy"); }

// Maps the directory's word to the status to store: "updated" and "non-updated" become approved,
// "console-removed" becomes removed, and any other word is stored as it came.
void DeviceStatus::Handle(std::string_view payload) {
  protocol::DeviceStatusMessage message;
  if (auto st = protocol::ParseRecord(payload, message); !st) {
    LOG_ERROR(Log(), "Fail to parse device status: {}", st.error());
    return;
  }
  const DeviceEnv& env = *env_;
  // Read before the new status is stored, since it decides below whether the approval is new.
  std::string current = env.status->GetDeviceStatus();
  std::string word = message.Status;
  if (word == "updated" || word == "non-updated") {
    // Only a change to approved records the activity; a repeated "updated" on an approved device
    // adds none.
    if (current != utils::kStatusApproved && env.add_agent_approved) env.add_agent_approved();
    if (env.track) {
      if (auto st = env.track(); !st) LOG_ERROR(Log(), "quit_manager.Track failed {}", st.error());
    }
    word = utils::kStatusApproved;
  } else if (word == "console-removed") {
    // Removal comes before the store here, so it is attempted even if the status then cannot be
    // written.
    DoQuit(env);
    word = utils::kStatusRemoved;
  }
  if (auto st = env.status->SetDeviceStatus(word); !st) {
    LOG_ERROR(Log(), "Fail to SetDeviceStatus: {}", st.error());
    return;
  }
  env.flags->Set(true, {utils::kFlagDeviceStatusSet});
}

void DeviceMetaKey::Handle(std::string_view payload) {
  protocol::DeviceMetaKeyMessage message;
  if (auto st = protocol::ParseRecord(payload, message); !st) {
    LOG_ERROR(Log(), "Fail to parse device meta key: {}", st.error());
    return;
  }
  // A missing function is turned into a failed status, so it takes the same path as a failed
  // decryption, wipe included.
  Status st = env_->decrypt_master_key ? env_->decrypt_master_key(message.Key)
                                       : Fail(dz::Error("no key chain"));
  // Wiped before the result is examined, so the key text is cleared on failure as well as on
  // success.
  crypto::Wipe(message.Key);
  if (!st) {
    LOG_ERROR(Log(), "DecryptMasterKey failed: {}", st.error());
    return;
  }
  env_->flags->Set(true, {utils::kFlagMasterKeyReady});
  LOG_INFO(Log(), "master key ready");
}

void NotifyDevice::Handle(std::string_view payload) {
  protocol::NotifyDeviceMessage message;
  if (auto st = protocol::ParseRecord(payload, message); !st) {
    LOG_ERROR(Log(), "Fail to parse notify device: {}", st.error());
    return;
  }
  const std::string& action = message.Action;
  if (action == "remove" || action == "approve" || action == "restrict" || action == "unrestrict") {
    CloseConnection(*env_);
  } else if (action == "fullsync") {
    // The service is null during the initial exchange, so the flag alone is not enough to go
    // ahead.
    if (env_->flags->Get(utils::kFlagVerifierDbReady) && SyncService) {
      if (auto st = SyncService->SyncUser(false); !st) {
        LOG_ERROR(Log(), "Fail to do Sync3, {}", st.error());
      }
    } else {
      LOG_WARNING(Log(), "verifier DB not ready, no fullsync");
    }
  } else {
    LOG_WARNING(Log(), "Unknown notify action: {}", action);
  }
}

// The status is stored first, but a failed store is only logged: the removal runs regardless, and
// just the flag stays untouched.
void Error::setDeviceStatusAndDoQuit(const std::string& status) {
  if (auto st = env_->status->SetDeviceStatus(status); !st) {
    LOG_ERROR(Log(), "SetDeviceStatus: {}", st.error());
  } else {
    env_->flags->Set(true, {utils::kFlagDeviceStatusSet});
  }
  DoQuit(*env_);
}

void Error::Handle(std::string_view payload) {
  protocol::ErrorMessage message;
  if (auto st = protocol::ParseRecord(payload, message); !st) {
    LOG_ERROR(Log(), "Fail to parse error: {}", st.error());
    return;
  }
  switch (message.Code) {
    case 3:
      setDeviceStatusAndDoQuit(utils::kStatusRemoved);
      CloseConnection(*env_);
      break;
    case 4:
      setDeviceStatusAndDoQuit(utils::kStatusUuidDuplicated);
      CloseConnection(*env_);
      break;
    case 5:
      // Unlike codes 3 and 4, a restriction leaves the connection open.
      setDeviceStatusAndDoQuit(utils::kStatusRestricted);
      break;
    default:
      LOG_WARNING(Log(), "Unknown error code: {}", message.Code);
  }
}

void Command::Handle(std::string_view payload) {
  protocol::CommandMessage message;
  if (auto st = protocol::ParseRecord(payload, message); !st) {
    LOG_ERROR(Log(), "Fail to parse command: {}", st.error());
  }
}

void DeviceUpgrade::Handle(std::string_view payload) {
  protocol::DeviceUpgrade offer;
  if (auto st = protocol::ParseRecord(payload, offer); !st) {
    LOG_ERROR(Log(), "Fail to parse device upgrade: {}", st.error());
    return;
  }
  // Serves both the refusal below and the real outcome. It captures nothing, so it may run on
  // another thread after this handler has returned.
  auto done = [](const Status& st) {
    if (!st) LOG_ERROR(Log(), "Failed to update, {}", st.error());
  };
  if (!env_->update) return done(Fail(dz::Error("self-upgrade is not available")));
  // The text is passed as string views and `offer` is local, so an update that outlives this call
  // needs its own copies.
  env_->update(offer.Major, offer.Minor, offer.Hotfix, offer.BuildNumber, offer.Url, offer.Checksum,
               done);
}

}  // namespace dz::handler
