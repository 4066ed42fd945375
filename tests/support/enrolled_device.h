// A device provisioned and enrolled with the real dedeza-zivodez-ctl against
// the directory emulator, with every place the agent touches in scratch
// folders: the data folder (PROGRAMDATA), the system root (DZ_SYSTEM_ROOT),
// the sign-in socket (DZ_SOCKET_PATH) and the trusted CA (SSL_CERT_FILE).
//
//   EnrolledDevice device;
//   ASSERT_TRUE(device.Enrol());
//   auto agent = device.StartAgent("approved");
//   ASSERT_TRUE(device.WaitLog("Verifier db ready"));
//
// Links dz_test_emulator; the test depends on the binaries:
//   add_dependencies(my_test dedeza-zivodez dedeza-zivodez-ctl directory-emulator)
//
// Thread safety: one test thread drives one EnrolledDevice.

#ifndef DZ_TESTS_SUPPORT_ENROLLED_DEVICE_H_
#define DZ_TESTS_SUPPORT_ENROLLED_DEVICE_H_

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/json.h"
#include "tests/support/emulator.h"
#include "tests/support/fake_root.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::testing {

class EnrolledDevice {
 public:
  // Lays out a virtual machine under the system root and enrols it; the
  // emulator answers "updated" so that an "approved" agent stays approved.
  ::testing::AssertionResult Enrol() {
    if (!directory.started()) return ::testing::AssertionFailure() << "no emulator";
    machine.VirtualMachine("6b7c8d9e0f1a2b3c4d5e6f708192a3b4", "SERIAL-E2E");
    int rc = Run({Binary("tools/ctl/dedeza-zivodez-ctl"), "provision", "--tenant", "acme",
                  "--domain", directory.domain(), "--enrol", directory.admin_url()},
                 folder.root() / "ctl.out");
    if (rc != 0) return ::testing::AssertionFailure() << ReadText(folder.root() / "ctl.out");
    uuid = Json::parse(ReadText(folder.Path("device_signature")))["bios_uuid"].get<std::string>();
    auto reply = directory.Put("/v1/devices/" + uuid + "/status", {{"status", "updated"}});
    if (reply.status != 200) return ::testing::AssertionFailure() << reply.body;
    return ::testing::AssertionSuccess();
  }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {{"PROGRAMDATA", folder.root().string()},
                                              {"DZ_SYSTEM_ROOT", machine.root()},
                                              {"DZ_SOCKET_PATH", socket_path()},
                                              {"SSL_CERT_FILE", directory.ca_file().string()},
                                              {"HTTPS_PROXY", ""},
                                              {"https_proxy", ""}};
    env.insert(extra_env.begin(), extra_env.end());
    return env;
  }
  std::string socket_path() const { return (folder.root() / "agent.sock").string(); }
  static std::string Binary(const std::string& rel) { return (BinaryDir() / rel).string(); }

  // Runs a program in the device's environment to its end; its exit code,
  // or -1 when it did not end within `limit`.
  int Run(std::vector<std::string> argv, const std::filesystem::path& out,
          const std::string& stdin_path = {},
          std::chrono::milliseconds limit = std::chrono::seconds(120)) const {
    Subprocess p(std::move(argv), Env(), out.string(), stdin_path);
    return p.Wait(limit).value_or(-1);
  }

  std::unique_ptr<Subprocess> StartAgent(const std::string& status) const {
    WriteText(folder.Path("device_status"), status);
    return std::make_unique<Subprocess>(std::vector<std::string>{Binary("main/dedeza-zivodez")},
                                        Env(), (folder.root() / "agent.out").string());
  }
  static int StopAgent(Subprocess& agent) {
    agent.Signal(SIGTERM);
    return agent.Wait(std::chrono::seconds(15)).value_or(-1);
  }

  std::string Log() const { return ReadText(folder.Path("log/service.log")); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool WaitLog(const std::string& text,
               std::chrono::milliseconds limit = std::chrono::seconds(90)) const {
    return Eventually([&] { return LogHas(text); }, limit);
  }

  // Sends an envelope to the connected agent as the directory would.
  ::testing::AssertionResult Notify(const Json& envelope) const {
    auto reply = directory.Post("/v1/devices/" + uuid + "/messages", envelope);
    if (reply.status == 202) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << reply.status << " " << reply.body;
  }

  // More environment for every program run (DZ_PUBLISHER_KEY, ...).
  std::map<std::string, std::string> extra_env;
  Emulator directory;
  FakeRoot machine;
  ScratchDataFolder folder;
  std::string uuid;
};

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_ENROLLED_DEVICE_H_
