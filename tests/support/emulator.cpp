/*
 * Runs the directory emulator as a child process for tests and queries it over its admin address.
 * Both constructors and Start go through launch, which starts the binary, waits for its ready line
 * in the log and takes the port numbers from there. The ports and the state directory are kept
 * when the process stops, so a later Start brings the emulator back at the same addresses with the
 * same state. The waiting methods poll the admin interface until a condition holds or the limit
 * runs out.
 */
#include "tests/support/emulator.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <cstdio>

#include "tools/directory_emulator/admin_client.h"

namespace dz::testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(30);
constexpr std::string_view kReady = "directory-emulator ready: ";

}  // namespace

// Keeps state and log in a scratch directory of its own. Port 0 lets the system pick free ports,
// so several emulators can run side by side.
Emulator::Emulator() : scratch_(std::make_unique<TempDir>()) {
  state_dir_ = scratch_->path() / "directory";
  log_path_ = scratch_->path() / "directory-emulator.log";
  launch(0, 0);
}

// The caller owns the state directory, and the log goes next to it: "/tmp/state" gets
// "/tmp/state.log".
Emulator::Emulator(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)) {
  log_path_ = state_dir_.string() + ".log";
  launch(0, 0);
}

Emulator::~Emulator() { Stop(); }

bool Emulator::Start() {
  if (process_) return true;
  return launch(port_, admin_port_);
}

// True if nothing was running or the process exited with code 0 within the limit. The handle is
// dropped in either case, so a later Start launches a new process.
bool Emulator::Stop(int signal) {
  if (!process_) return true;
  process_->Signal(signal);
  auto code = process_->Wait(kStopLimit);
  process_.reset();
  return code == 0;
}

// Starts the binary and reads the ports from the ready line it prints after
// the lines of earlier runs in the same log.
bool Emulator::launch(uint16_t port, uint16_t admin_port) {
  std::string before = ReadText(log_path_);
  // The search begins after the output of earlier runs, whose old ready line would otherwise be
  // taken for the new one. ReadText returns "<missing>" for an absent file, and the length of that
  // marker must not count as an offset.
  size_t offset = before == "<missing>" ? 0 : before.size();
  std::string binary = (BinaryDir() / "tools/directory_emulator/directory-emulator").string();
  process_ = std::make_unique<Subprocess>(
      std::vector<std::string>{binary, "--state", state_dir_.string(), "--listen",
                               fmt::format("127.0.0.1:{}", port), "--admin",
                               fmt::format("127.0.0.1:{}", admin_port)},
      std::map<std::string, std::string>{}, log_path_.string());
  unsigned listen = 0, admin = 0;
  bool ready = Eventually(
      [&] {
        std::string log = ReadText(log_path_);
        if (log.size() <= offset) return false;
        auto at = log.find(kReady, offset);
        if (at == std::string::npos) return false;
        // Both numbers must be read; a line written only as far as the first port is polled again.
        return std::sscanf(log.c_str() + at + kReady.size(),
                           "listen 127.0.0.1:%u admin 127.0.0.1:%u", &listen, &admin) == 2;
      },
      kStartLimit);
  if (!ready) {
    // A constructor has no result to return, so the failure is recorded in the running test
    // together with the log.
    ADD_FAILURE() << "directory-emulator did not start:\n" << ReadText(log_path_);
    process_.reset();
    return false;
  }
  port_ = static_cast<uint16_t>(listen);
  admin_port_ = static_cast<uint16_t>(admin);
  return true;
}

std::string Emulator::domain() const { return fmt::format("localhost:{}", port_); }

std::string Emulator::admin_url() const { return fmt::format("http://127.0.0.1:{}", admin_port_); }

std::string Emulator::output() const { return ReadText(log_path_); }

Emulator::Reply Emulator::Call(std::string_view method, std::string_view path,
                               const Json& body) const {
  Reply out;
  auto reply = emulator::AdminRequest(admin_url(), method, path, body.is_null() ? "" : body.dump());
  if (!reply) {
    // When no HTTP reply arrives, the error text takes the place of the body and status keeps its
    // initial value.
    out.body = reply.error().message();
    return out;
  }
  out.status = reply->status;
  out.body = std::move(reply->body);
  // A body that is not JSON leaves json null instead of throwing; the raw text stays in body.
  out.json = Json::parse(out.body, nullptr, /*allow_exceptions=*/false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

Json Emulator::Device(std::string_view uuid) const {
  Reply r = Get(fmt::format("/v1/devices/{}", uuid));
  return r.status == 200 ? r.json : Json();
}

// Returns the first record on the channel among those the emulator lists for since, or nullopt
// once the limit has passed.
std::optional<Json> Emulator::WaitForRecord(std::string_view uuid, std::string_view channel,
                                            int64_t since, std::chrono::milliseconds limit) const {
  std::optional<Json> found;
  Eventually(
      [&] {
        Reply r = Get(fmt::format("/v1/devices/{}?since={}", uuid, since));
        if (r.status != 200 || !r.json.contains("received")) return false;
        for (const Json& record : r.json["received"]) {
          // A record without a channel yields null here, which does not equal a channel name.
          if (record.is_object() && record.value("channel", Json()) == channel) {
            found = record;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

bool Emulator::WaitConnected(std::string_view uuid, bool connected,
                             std::chrono::milliseconds limit) const {
  return Eventually(
      [&] {
        Json device = Device(uuid);
        // The default is the opposite of the wanted state, so a reply lacking the field never
        // counts as a match: waiting for false compares true with false and goes on polling.
        return device.is_object() && device.value("connected", !connected) == connected;
      },
      limit);
}

}  // namespace dz::testing
