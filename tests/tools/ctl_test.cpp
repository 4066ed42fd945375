// dedeza-zivodez-ctl provisioning a data folder that the real agent accepts.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>

#include "lib/crypto/encoding.h"
#include "lib/crypto/keys.h"
#include "lib/service/keys.h"
#include "signing/rsa.h"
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

bool VerifiesWith(const std::string& public_pem, const std::string& data,
                  const std::string& signature) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.VirtualMachine("0f1e2d3c4b5a69788796a5b4c3d2e1f0", "SERIAL-1"); }
  int Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), (BinaryDir() / "tools/ctl/dedeza-zivodez-ctl").string());
    Subprocess ctl(args, Env(), folder_.root() / "ctl.out");
    return ctl.Wait(60s).value_or(-1);
  }
  std::map<std::string, std::string> Env() const {
    return {{"PROGRAMDATA", folder_.root().string()}, {"DZ_SYSTEM_ROOT", machine_.root()}};
  }
  FakeRoot machine_;
  ScratchDataFolder folder_;
};

TEST_F(CtlTest, ProvisionedFolderHoldsAUsableSigningKey) {
  std::string pub = (folder_.root() / "device.pub").string();
  ASSERT_EQ(
      Ctl({"provision", "--tenant", "acme", "--domain", "dir.test:8443", "--public-key-out", pub}),
      0)
      << ReadText(folder_.root() / "ctl.out");
  EXPECT_EQ(ReadText(folder_.Path("device_status")), "newly_installed");
  EXPECT_EQ(ReadText(folder_.Path("tenant")), "acme");
  EXPECT_EQ(ReadText(folder_.Path("domain")), "dir.test:8443");
  EXPECT_EQ(ReadText(folder_.Path("config_version")), "4");
  EXPECT_TRUE(std::filesystem::is_directory(folder_.Path("data")));
  struct stat data_st;
  ASSERT_EQ(::stat(folder_.Path("data").c_str(), &data_st), 0);
  EXPECT_EQ(data_st.st_mode & 0777, 0700u) << "the verifier database's folder is the service's";
  EXPECT_NE(ReadText(folder_.Path("device_signature")).find("\"SERIAL-1\""), std::string::npos);
  for (const char* name : {"private.key", "k2", "tenant", "device_status"}) {
    struct stat st;
    ASSERT_EQ(::stat(folder_.Path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // The agent's own key chain opens private.key; the key signs what the
  // public half verifies.
  service::SystemVolume volume;
  crypto::KeyChain keys(volume, crypto::DefaultKeyChainOptions());
  auto key_text = keys.GetPrivateKey();
  ASSERT_TRUE(key_text) << key_text.error().message();
  auto sig = signing::RsaSignWithSha256(*key_text, "GET /ws/v1/websocket  ");
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_TRUE(VerifiesWith(ReadText(pub), "GET /ws/v1/websocket  ", *sig));
  EXPECT_EQ(ReadText(folder_.Path("private.key")).find("MII"), std::string::npos)
      << "stored encrypted, never as Base64 text";
}

TEST_F(CtlTest, AgentStartsOnTheProvisionedFolder) {
  ASSERT_EQ(Ctl({"provision", "--tenant", "acme", "--domain", "dir.test:8443"}), 0);
  Subprocess agent({(BinaryDir() / "main/dedeza-zivodez").string()}, Env(),
                   folder_.root() / "agent.out");
  ASSERT_TRUE(Eventually([&] {
    return ReadText(folder_.Path("device_status")) == "reboot_needed";
  })) << ReadText(folder_.Path("log/service.log"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  EXPECT_EQ(Ctl({"status"}), 0);
  std::string out = ReadText(folder_.root() / "ctl.out");
  EXPECT_NE(out.find("device status: init"), std::string::npos) << out;
  EXPECT_NE(out.find("last errors:   none"), std::string::npos) << out;

  // What ctl and the agent left behind: databases and journals owner-only,
  // nothing in "data" for anyone else, nothing writable by others.
  int databases = 0;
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
  EXPECT_GT(databases, 0) << "the agent opens its local stores at start";
}

}  // namespace
}  // namespace dz::ctl
