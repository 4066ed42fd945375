// dedeza-zivodez-ctl provisioning a data folder that the real agent accepts.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>

#include "lib/crypto/encoding.h"
#include "lib/crypto/keys.h"
#include "lib/db/random_db.h"
#include "lib/service/keys.h"
#include "signing/rsa.h"
#include "tests/support/emulator.h"
#include "tests/support/fake_root.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::ctl {
namespace {

using namespace std::chrono_literals;
using dz::testing::BinaryDir;
using dz::testing::Eventually;
using dz::testing::FakeRoot;
using dz::testing::ReadText;
using dz::testing::ScopedEnv;
using dz::testing::ScratchDataFolder;
using dz::testing::Subprocess;

// Checks a signature with OpenSSL directly instead of the project's own signing code, so an error
// in that code cannot confirm itself. A PEM that does not parse gives false, as a wrong signature
// does.
bool VerifiesWith(const std::string& public_pem, const std::string& data,
                  const std::string& signature) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Both calls return 1 for success only; 0 and negative values are failures, hence the comparison
  // with 1 instead of a test for non-zero. The default for an RSA key is PKCS #1 v1.5 padding, so
  // the signature must be made that way.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Each Ctl call starts a new process, so what one command leaves for the next, or for the agent,
// passes through the scratch folder.
class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.VirtualMachine("0f1e2d3c4b5a69788796a5b4c3d2e1f0", "SERIAL-1"); }
  int Ctl(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), (BinaryDir() / "tools/ctl/dedeza-zivodez-ctl").string());
    const auto out_file = folder_.root() / ("ctl." + std::to_string(++runs_) + ".out");
    Subprocess ctl(args, Env(), out_file);
    int rc = ctl.Wait(60s).value_or(-1);
    if (out) *out = ReadText(out_file);
    return rc;
  }
  std::map<std::string, std::string> Env() const {
    return {{"PROGRAMDATA", folder_.root().string()},
            {"DZ_SYSTEM_ROOT", machine_.root()},
            {"DZ_SOCKET_PATH", (folder_.root() / "dz.sock").string()}};
  }
  FakeRoot machine_;
  ScratchDataFolder folder_;
  int runs_ = 0;
};

TEST_F(CtlTest, ProvisionedFolderHoldsAUsableSigningKey) {
  std::string pub = (folder_.root() / "device.pub").string();
  std::string out;
  ASSERT_EQ(
      Ctl({"provision", "--tenant", "acme", "--domain", "dir.test:8443", "--public-key-out", pub},
          &out),
      0)
      << out;
  EXPECT_EQ(ReadText(folder_.Path("device_status")), "newly_installed");
  EXPECT_EQ(ReadText(folder_.Path("tenant")), "acme");
  EXPECT_EQ(ReadText(folder_.Path("domain")), "dir.test:8443");
  EXPECT_EQ(ReadText(folder_.Path("config_version")), "4");
  EXPECT_TRUE(std::filesystem::is_directory(folder_.Path("data")));
  // The verifier database, the logs (they name users) and the keys are the
  // service's alone.
  for (const std::string& folder : {folder_.Path(""), folder_.Path("data"), folder_.Path("log")}) {
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_NE(ReadText(folder_.Path("device_signature")).find("\"SERIAL-1\""), std::string::npos);
  for (const char* name : {"private.key", "k2", "tenant", "device_status"}) {
    struct stat st;
    ASSERT_EQ(::stat(folder_.Path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // The agent's own key chain opens private.key; the key signs what the
  // public half verifies.
  service::SystemVolume volume;
  // Opened in the test's own process, so the key must be recoverable from what ctl wrote and not
  // from anything ctl held in memory.
  crypto::KeyChain keys(volume, crypto::DefaultKeyChainOptions());
  auto key_text = keys.GetPrivateKey();
  ASSERT_TRUE(key_text) << key_text.error().message();
  auto sig = signing::RsaSignWithSha256(*key_text, "GET /ws/v1/websocket  ");
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_TRUE(VerifiesWith(ReadText(pub), "GET /ws/v1/websocket  ", *sig));
  // A DER private key of this size starts with the bytes 30 82 and a small length byte, which
  // Base64 turns into "MII"; the check looks for that text as the mark of a key stored in the
  // open.
  EXPECT_EQ(ReadText(folder_.Path("private.key")).find("MII"), std::string::npos)
      << "stored encrypted, never as Base64 text";
}

TEST_F(CtlTest, AgentStartsOnTheProvisionedFolder) {
  ASSERT_EQ(Ctl({"provision", "--tenant", "acme", "--domain", "dir.test:8443"}), 0);
  Subprocess agent({(BinaryDir() / "main/dedeza-zivodez").string()}, Env(),
                   folder_.root() / "agent.out");
  // The first start turns newly_installed into reboot_needed. The signal waits for that, since
  // stopping the agent earlier could leave the folder part-way through its first start.
  ASSERT_TRUE(Eventually([&] {
    return ReadText(folder_.Path("device_status")) == "reboot_needed";
  })) << ReadText(folder_.Path("log/service.log"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  std::string out;
  EXPECT_EQ(Ctl({"status"}, &out), 1) << "degraded: the agent does not run";
  // The status now reads init, where reboot_needed was seen while the agent ran. Tests that need
  // an agent past this stage write a later status by hand before they start it.
  EXPECT_NE(out.find("device status: init"), std::string::npos) << out;
  EXPECT_NE(out.find("last errors:   none"), std::string::npos) << out;

  // What ctl and the agent left behind: databases and journals owner-only,
  // nothing in "data" for anyone else, nothing writable by others.
  int databases = 0;
  // Walks files and folders alike. 0002 is the others' write bit and must be clear everywhere;
  // 0077 covers the group's and the others' bits and must be clear from "data" down. A plain file
  // at 0644 in the top folder passes, but in "data" it fails, as 0644 & 0077 is 0044.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.data())) {
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    const unsigned mode = st.st_mode & 0777;
    EXPECT_EQ(mode & 0002, 0u) << path;
    if (path.starts_with(folder_.Path("data"))) {
      EXPECT_EQ(mode & 0077, 0u) << path;
    }
    if (name.ends_with(".db") || name.ends_with("-journal")) {
      ++databases;
      EXPECT_EQ(mode, 0600u) << path;
    }
  }
  // Without this count the walk could find no database and the mode check on databases would pass
  // for nothing.
  EXPECT_GT(databases, 0) << "the agent opens its local stores at start";
}

TEST_F(CtlTest, EnrolsTheDeviceWithItsKeysInPlace) {
  testing::Emulator dir;
  ASSERT_TRUE(dir.started());
  std::string printed;
  ASSERT_EQ(
      Ctl({"provision", "--tenant", "acme", "--domain", dir.domain(), "--enrol", dir.admin_url()},
          &printed),
      0)
      << printed;
  EXPECT_EQ(ReadText(folder_.Path("device_status")), "newly_installed");

  auto devices = dir.Get("/v1/devices");
  ASSERT_EQ(devices.status, 200);
  ASSERT_EQ(devices.json.size(), 1u) << devices.body;
  const Json& device = devices.json[0];
  Json signature = Json::parse(ReadText(folder_.Path("device_signature")));
  EXPECT_EQ(device["tenant"], "acme");
  EXPECT_EQ(device["uuid"], signature["bios_uuid"]);
  EXPECT_EQ(device["status"], "staged");

  // The enrolled public key is the half of private.key.
  service::SystemVolume volume;
  crypto::Protector master;
  // The chain works on the master passed here, which DecryptMasterKey fills further down. It is
  // declared before the chain so that it outlives it.
  crypto::KeyChain keys(volume, crypto::DefaultKeyChainOptions(), master);
  auto key_text = keys.GetPrivateKey();
  ASSERT_TRUE(key_text);
  auto sig = signing::RsaSignWithSha256(*key_text, "GET /ws/v1/websocket  ");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(
      VerifiesWith(device["public_key"].get<std::string>(), "GET /ws/v1/websocket  ", *sig));

  // The meta key opens, as the agent opens it, to the master key that opens
  // the random-key database's master row.
  ASSERT_TRUE(keys.DecryptMasterKey(device["meta_key"].get<std::string>()));
  EXPECT_EQ(master.raw().size(), 32u);
  db::randomDb store;
  ASSERT_TRUE(store.InitWithPath(folder_.Path("random.db")));
  auto row = store.RandomKeyByMaster();
  ASSERT_TRUE(row) << row.error().message();
  // The chain of keys ends here: the directory's meta key gave the master key, and the master key
  // opens the stored row to the random key. The view points into row's bytes without a copy, so
  // row must stay alive for the call.
  auto rkey = crypto::MasterDecrypt(
      std::string_view(reinterpret_cast<const char*>(row->data()), row->size()), master);
  ASSERT_TRUE(rkey) << rkey.error().message();
  EXPECT_EQ((*rkey)->raw().size(), 32u);

  // Neither key was printed, in any encoding.
  const std::string& out = printed;
  // Each key is turned into text first and destroyed last, since both text forms are made from the
  // key itself. Hex and Base64 are the two encodings looked for in what ctl printed.
  for (crypto::Protector* secret : {&master, rkey->get()}) {
    auto hex = secret->NewHexString();
    auto b64 = secret->NewBase64String();
    ASSERT_TRUE(hex && b64);
    EXPECT_EQ(out.find(*hex), std::string::npos);
    EXPECT_EQ(out.find(*b64), std::string::npos);
    secret->Destroy();
  }
}

TEST_F(CtlTest, RefusedEnrolmentLeavesTheFolderUnprovisioned) {
  testing::Emulator dir;
  ASSERT_TRUE(dir.started());
  // Only the closed admin port matters here: Stop ends the process either way.
  dir.Stop();
  // The address was real until Stop, so this is a failed connection and not a malformed option,
  // which would exit 2.
  EXPECT_EQ(
      Ctl({"provision", "--tenant", "acme", "--domain", "localhost:1", "--enrol", dir.admin_url()}),
      1);
  // "<missing>" is what ReadText gives for a file that does not exist, so an empty file left
  // behind would fail too.
  EXPECT_EQ(ReadText(folder_.Path("device_status")), "<missing>");
  EXPECT_EQ(ReadText(folder_.Path("private.key")), "<missing>") << "nothing is left behind";
  EXPECT_EQ(ReadText(folder_.Path("k2")), "<missing>");
  EXPECT_EQ(ReadText(folder_.Path("tenant")), "<missing>");
}

// Provisioning again would replace the keys the directory knows the device
// by: it is refused unless --force, which says what it replaces; a
// provision that fails part-way leaves the folder as it was; nothing is left
// beside the data folder.
TEST_F(CtlTest, ProvisionRefusesAProvisionedFolderUnlessForced) {
  ASSERT_EQ(Ctl({"provision", "--tenant", "acme", "--domain", "dir.test:8443"}), 0);
  // Differs from the newly_installed that provision writes, so it tells an untouched folder from
  // one that was provisioned again.
  dz::testing::WriteText(folder_.Path("device_status"), "approved");
  const std::string key = ReadText(folder_.Path("private.key"));
  const std::string k2 = ReadText(folder_.Path("k2"));
  auto unchanged = [&] {
    EXPECT_EQ(ReadText(folder_.Path("private.key")), key);
    EXPECT_EQ(ReadText(folder_.Path("k2")), k2);
    EXPECT_EQ(ReadText(folder_.Path("device_status")), "approved");
    EXPECT_EQ(ReadText(folder_.Path("tenant")), "acme");
  };
  // Lists the data folder's parent at each call. A half-built or set-aside folder left next to the
  // data folder would show as a second name, so the list must equal the single one in alone.
  auto beside = [&] { return dz::testing::FolderEntries(folder_.data().parent_path()); };
  const auto alone = std::vector<std::string>{folder_.data().filename().string()};

  std::string out;
  EXPECT_EQ(Ctl({"provision", "--tenant", "other", "--domain", "dir.test:8443"}, &out), 1);
  EXPECT_NE(out.find("is already provisioned"), std::string::npos) << out;
  EXPECT_NE(out.find("device status \"approved\""), std::string::npos) << out;
  EXPECT_NE(out.find("--force"), std::string::npos) << out;
  unchanged();

  testing::Emulator dir;
  ASSERT_TRUE(dir.started());
  dir.Stop();  // the enrolment, the last step but one, fails
  // --force carries the run past the refusal, so the failure comes from the enrolment, which needs
  // the new keys already made. Had they been written over the old ones by then, unchanged() would
  // catch it.
  EXPECT_EQ(Ctl({"provision", "--force", "--tenant", "other", "--domain", "dir.test:8443",
                 "--enrol", dir.admin_url()},
                &out),
            1);
  unchanged();
  EXPECT_EQ(beside(), alone);

  EXPECT_EQ(Ctl({"provision", "--force", "--tenant", "other", "--domain", "dir.test:8443"}, &out),
            0);
  EXPECT_NE(out.find("replacing "), std::string::npos) << out;
  EXPECT_NE(out.find("enrol it again"), std::string::npos) << out;
  EXPECT_NE(ReadText(folder_.Path("private.key")), key);
  EXPECT_EQ(ReadText(folder_.Path("tenant")), "other");
  EXPECT_EQ(ReadText(folder_.Path("device_status")), "newly_installed");
  EXPECT_EQ(beside(), alone);
  struct stat st;
  ASSERT_EQ(::stat(folder_.Path("").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace dz::ctl
