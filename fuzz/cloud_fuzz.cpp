// The directory's messages: one WebSocket text message as the read loop hands
// it to the handle loop. The envelope is parsed, the channel routed through a
// route table of the real device handlers (their collaborators faked at the
// platform boundary: a scratch status file, flags, no-op actions), and the
// user channels' records, whose handlers live with the account package, are
// read with their record readers. Every record read back is written again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/handler/device_handlers.h"
#include "lib/protocol/channels.h"
#include "lib/protocol/messages.h"
#include "lib/websocket/conversation.h"
#include "lib/websocket/envelope.h"

namespace {

namespace proto = dz::protocol;
using dz::websocket::MessageRoute;

// Reads (and writes back) a record of a channel whose handler is not linked.
template <typename Record>
class RecordReader : public dz::websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view payload) override {
    Record record;
    if (proto::ParseRecord(payload, record)) (void)dz::ToJsonText(proto::ToJson(record));
  }
};

class NoSync : public dz::handler::ISyncService {
 public:
  dz::Status SyncUser(bool) override { return dz::Ok(); }
};

struct Agent {
  Agent()
      : status([](std::string_view name) -> dz::Result<std::string> {
          return dz::fuzz::DataFolder() + "/" + std::string(name);
        }) {
    auto env = std::make_shared<dz::handler::DeviceEnv>();
    env->status = &status;
    env->flags = &flags;
    env->close_connection = [] {};
    env->decrypt_master_key = [](std::string_view) { return dz::Status(dz::Ok()); };
    env->do_quit = [] {};
    env->track = [] { return dz::Status(dz::Ok()); };
    env->add_agent_approved = [] {};
    env->update = [](auto, auto, auto, auto, auto, auto, auto done) { done(dz::Status(dz::Ok())); };
    namespace h = dz::handler;
    routes[std::string(proto::kChannelDeviceStatus)] = std::make_shared<h::DeviceStatus>(env);
    routes[std::string(proto::kChannelDeviceMetaKey)] = std::make_shared<h::DeviceMetaKey>(env);
    routes[std::string(proto::kChannelNotifyDevice)] =
        std::make_shared<h::NotifyDevice>(env, std::make_shared<NoSync>());
    routes[std::string(proto::kChannelError)] = std::make_shared<h::Error>(env);
    routes[std::string(proto::kChannelCommand)] = std::make_shared<h::Command>();
    routes[std::string(proto::kChannelDeviceUpgrade)] = std::make_shared<h::DeviceUpgrade>(env);
    routes[std::string(proto::kChannelUser)] = std::make_shared<RecordReader<proto::UserInfos>>();
    routes[std::string(proto::kChannelUserChangedEvent)] =
        std::make_shared<RecordReader<proto::UserChangeMessage>>();
    routes[std::string(proto::kChannelGroupChangedEvent)] =
        std::make_shared<RecordReader<proto::GroupChangeMessage>>();
    routes[std::string(proto::kChannelLicenseChanged)] =
        std::make_shared<RecordReader<proto::LicenseChangedMessage>>();
  }
  dz::utils::DeviceStatusStore status;
  dz::utils::FlagWatcher flags;
  MessageRoute routes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Agent* agent = new Agent;  // lives for the whole run
  auto message =
      dz::websocket::ParseEnvelope(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  auto route = agent->routes.find(message->Channel);
  if (route == agent->routes.end()) return 0;
  route->second->Handle(message->Data);
  return 0;
}
