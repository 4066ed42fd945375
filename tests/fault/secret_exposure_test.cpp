// After a run with sign-ins, no secret of the device is in its log files,
// and a core dump of the running agent does not hold the keys kept in
// protected pages (they are excluded from dumps) nor the file key "k2",
// which is wiped once used.

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/crypto/encoding.h"
#include "lib/crypto/keys.h"
#include "lib/crypto/protector.h"
#include "lib/utils/config.h"
#include "tests/fault/fault_device.h"

namespace dz::fault {
namespace {

using namespace std::chrono_literals;
using dz::testing::ReadText;
using dz::testing::WriteText;

class NoVolume : public crypto::ISystemVolumeUuid {
 public:
  Result<std::string> GetSystemVolumeUuid() override { return Fail(Errorf("no volume here")); }
};

struct Secret {
  std::string name;
  std::string raw;
};

// The forms a secret could leak in: raw, hex (both cases) and Base64.
std::vector<std::pair<std::string, std::string>> Forms(const Secret& s) {
  std::string hex = crypto::HexEncode(s.raw);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {{s.name + " raw", s.raw},
          {s.name + " hex", hex},
          {s.name + " HEX", upper},
          {s.name + " base64", crypto::Base64Encode(s.raw)}};
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(SecretExposureTest, NoSecretInTheLogsOrInACoreDump) {
  FaultDevice device;
  ASSERT_TRUE(device.Enrol());
  device.AddLocalAlice();
  ASSERT_EQ(device.directory
                .Put("/v1/users/alice", {{"user_id", "u-alice"},
                                         {"password", "correct horse"},
                                         {"hash_meta", "m=64,t=1,p=1"}})
                .status,
            201);

  auto agent = device.StartAgent("approved");
  ASSERT_TRUE(device.WaitLog("Verifier db ready")) << device.Log();
  ASSERT_TRUE(device.WaitLog("Handle message 'user' done")) << device.Log();
  std::string input = (device.folder.root() / "password.in").string();
  for (const char* password : {"correct horse", "wrong horse", "correct horse"}) {
    WriteText(input, std::string(password) + "\n");
    device.Run({device.Binary("tools/signin_client/signin-client"), "--socket",
                device.socket_path(), "auth", "alice"},
               device.folder.root() / "signin.out", input);
  }
  ASSERT_TRUE(device.LogHas("Handle message 'user' done"));

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory makes the core terabytes large; the log
  // checks below still run.
  const bool take_core = false;
#else
  const bool take_core = true;
#endif
  // A core of the running agent.
  auto core = device.folder.root() / "agent.core";
  int pid = device.AgentPid();
  ASSERT_GT(pid, 0);
  int gcore = take_core ? device.Run({"/usr/bin/gcore", "-o", core.string(), std::to_string(pid)},
                                     device.folder.root() / "gcore.out")
                        : -1;
  EXPECT_EQ(device.StopAgent(*agent), 0);

  // The secrets, as the test can rebuild them.
  std::vector<Secret> locked;  // in protected pages or wiped: never in a core
  std::vector<Secret> all;
  {
    utils::ConfigStore config;
    NoVolume volume;
    crypto::Protector master;
    crypto::KeyChain keys(volume, crypto::DefaultKeyChainOptions(config), master);
    Json dev = device.directory.Device(device.uuid);
    ASSERT_TRUE(keys.DecryptMasterKey(dev["meta_key"].get<std::string>()));
    auto raw = master.raw();
    locked.push_back(
        {"master key", std::string(reinterpret_cast<const char*>(raw.data()), raw.size())});
    auto private_key = keys.GetPrivateKey();
    ASSERT_TRUE(private_key);
    all.push_back({"private key", *private_key});
  }
  locked.push_back({"r-key", Unhex(device.VerifierKeyHex())});
  // Not kept at all: read from its file for each use and wiped after it.
  std::string k2 = ReadText(device.folder.data() / crypto::kK2File);
  ASSERT_NE(k2, "<missing>");
  locked.push_back({"file key k2", k2});
  all.insert(all.end(), locked.begin(), locked.end());
  Json users = device.directory.Get("/v1/users").json;
  ASSERT_TRUE(users.is_array() && !users.empty());
  all.push_back({"alice's verifier", Unhex(users[0]["verifier"].get<std::string>())});
  all.push_back({"alice's password", "correct horse"});

  std::vector<std::filesystem::path> logs;
  for (const auto& entry : std::filesystem::directory_iterator(device.folder.data() / "log"))
    logs.push_back(entry.path());
  ASSERT_FALSE(logs.empty());
  ASSERT_TRUE(device.LogHas("alice")) << "the sign-ins left no trace to search";
  for (const auto& path : logs) {
    std::string text = ReadText(path);
    for (const Secret& s : all)
      for (const auto& [form, bytes] : Forms(s))
        EXPECT_EQ(text.find(bytes), std::string::npos) << form << " in " << path;
  }

  if (!take_core) GTEST_SKIP() << "no core dump under a sanitizer";
  if (gcore != 0) {
    GTEST_SKIP() << "no core dump here: " << ReadText(device.folder.root() / "gcore.out");
  }
  std::string dump;
  for (const auto& entry : std::filesystem::directory_iterator(device.folder.root()))
    if (entry.path().filename().string().starts_with("agent.core")) dump = ReadText(entry.path());
  ASSERT_GT(dump.size(), 1024u);
  // The search finds what the agent does hold in ordinary memory.
  ASSERT_NE(dump.find(device.uuid), std::string::npos);
  RecordProperty("core_bytes", static_cast<int>(dump.size()));
  for (const Secret& s : locked)
    for (const auto& [form, bytes] : Forms(s))
      EXPECT_EQ(dump.find(bytes), std::string::npos) << form << " in the core dump";
}

}  // namespace
}  // namespace dz::fault
