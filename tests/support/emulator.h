// The directory emulator (tools/directory_emulator) as a test fixture: the
// real `directory-emulator` binary on free loopback ports, with its state in
// a scratch folder, driven through its admin interface.
//
//   dz::testing::Emulator dir;                    // starts it, or fails the test
//   dir.Enrol(...) / ctl provision --enrol dir.admin_url()
//   agent env: SSL_CERT_FILE=dir.ca_file(), domain key dir.domain()
//   dir.Put("/v1/users/alice", {{"password", "pw"}});
//   auto rec = dir.WaitForRecord(uuid, "systemInfo");   // what the agent sent
//   dir.Restart();                                 // same ports, same state
//
// A test that uses it links dz_test_emulator and depends on the binary:
//   add_dependencies(my_test directory-emulator)
// The admin interface is described in docs/directory-emulator.md.
//
// Thread safety: one test thread drives one Emulator; the admin calls may
// also be made from other threads.

#ifndef DZ_TESTS_SUPPORT_EMULATOR_H_
#define DZ_TESTS_SUPPORT_EMULATOR_H_

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/json.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::testing {

class Emulator {
 public:
  struct Reply {
    long status = 0;  // HTTP status; 0 when the request failed
    Json json;        // the parsed body (null when it is not JSON)
    std::string body;
  };

  // Starts the emulator with its state in a fresh scratch folder; a start
  // that fails is reported as a test failure (check started()).
  Emulator();
  // The same with the state in `state_dir` (kept after the test).
  explicit Emulator(std::filesystem::path state_dir);
  ~Emulator();  // stops it

  bool started() const { return process_ != nullptr; }

  // Starts the stopped emulator again on the same ports; false (and a test
  // failure) when it does not come up.
  bool Start();
  // `signal` (SIGTERM or SIGINT) and wait; true when it exited cleanly.
  bool Stop(int signal = SIGTERM);
  bool Restart() { return Stop() && Start(); }

  uint16_t port() const { return port_; }
  uint16_t admin_port() const { return admin_port_; }
  // The agent's "domain" key: "localhost:<port>".
  std::string domain() const;
  // "http://127.0.0.1:<admin port>", for ctl provision --enrol.
  std::string admin_url() const;
  // The emulator's CA certificate: SSL_CERT_FILE for the agent.
  std::filesystem::path ca_file() const { return state_dir_ / "ca.pem"; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  // What the emulator printed so far.
  std::string output() const;

  // Admin calls (see docs/directory-emulator.md).
  Reply Call(std::string_view method, std::string_view path, const Json& body = nullptr) const;
  Reply Get(std::string_view path) const { return Call("GET", path); }
  Reply Post(std::string_view path, const Json& body) const { return Call("POST", path, body); }
  Reply Put(std::string_view path, const Json& body) const { return Call("PUT", path, body); }
  Reply Delete(std::string_view path) const { return Call("DELETE", path); }

  // GET /v1/devices/<uuid>; null when unknown.
  Json Device(std::string_view uuid) const;
  // Waits (polling the admin interface) until device `uuid` has sent a
  // message on `channel` (with sequence number >= `since`) and returns that
  // record {"seq","time","channel","data"}; nullopt after `limit`.
  std::optional<Json> WaitForRecord(
      std::string_view uuid, std::string_view channel, int64_t since = 0,
      std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Waits until device `uuid` is connected (or, with false, disconnected).
  bool WaitConnected(std::string_view uuid, bool connected = true,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  bool launch(uint16_t port, uint16_t admin_port);

  std::unique_ptr<TempDir> scratch_;
  std::filesystem::path state_dir_;
  std::filesystem::path log_path_;
  std::unique_ptr<Subprocess> process_;
  uint16_t port_ = 0;
  uint16_t admin_port_ = 0;
};

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_EMULATOR_H_
