#include "lib/auto_update/auto_update.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::auto_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dz::testing::Eventually;
using dz::testing::LogCapture;
using dz::testing::ReadText;
using dz::testing::ScopedEnv;
using dz::testing::Subprocess;
using dz::testing::TempDir;
using dz::testing::WriteText;

constexpr char kPackage[] = "a package's bytes\n";

std::string Md5Of(const std::string& text, const TempDir& tmp) {
  std::string path = tmp.Sub("md5-input");
  WriteText(path, text);
  auto md5 = getMd5(path);
  EXPECT_TRUE(md5);
  return md5.value_or("");
}

int RunShell(const std::string& command) {
  Subprocess p({"/bin/sh", "-c", command});
  return p.Wait(60s).value_or(-1);
}

// An HTTPS server of the test's own (openssl s_server -WWW) serving the files
// of a folder, with a self-signed certificate the download is told to trust
// through $SSL_CERT_FILE.
class TlsFileServer {
 public:
  TlsFileServer() {
    EXPECT_EQ(RunShell("cd " + dir_.path().string() +
                       " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost "
                       "-addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem "
                       "-days 1 2>/dev/null"),
              0);
    fs::create_directories(www());
    log_ = dir_.Sub("server.log");
    server_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "cd " + www().string() +
                                     " && exec openssl s_server -WWW -accept 127.0.0.1:0 "
                                     "-cert ../cert.pem -key ../key.pem"},
        std::map<std::string, std::string>{}, log_);
    std::smatch m;
    std::string text;
    EXPECT_TRUE(Eventually([&] {
      text = ReadText(log_);
      static const std::regex accept("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
      return std::regex_search(text, m, accept);
    }));
    port_ = m.size() > 1 ? m[1].str() : "0";
  }
  ~TlsFileServer() { server_->Signal(SIGTERM); }

  fs::path www() const { return dir_.path() / "www"; }
  std::string Url(std::string_view name) const {
    return fmt::format("https://127.0.0.1:{}/{}", port_, name);
  }
  std::string ca() const { return dir_.Sub("cert.pem"); }
  // How many files the server was asked for.
  int Requests() const {
    std::string text = ReadText(log_);
    int n = 0;
    for (size_t pos = text.find("FILE:"); pos != std::string::npos;
         pos = text.find("FILE:", pos + 1))
      ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::string log_;
  std::string port_;
  std::unique_ptr<Subprocess> server_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(server_.www() / "pkg.deb", kPackage);
    WriteText(script_, "#!/bin/sh\necho \"$@ pid=$$ sid=$(cut -d' ' -f6 /proc/$$/stat)\" >> " +
                           tmp_.Sub("installed") + "\n");
    fs::permissions(script_, fs::perms::owner_all);
  }
  Updater MakeUpdater() {
    return Updater(Settings{.installers_dir = dir_,
                            .running_version = "1.0.0-00220",
                            .installer_program = script_,
                            .stall_limit = 2s});
  }
  std::vector<fs::path> Packages() const {
    std::vector<fs::path> out;
    if (!fs::exists(dir_)) return out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path());
    return out;
  }
  std::string Installed() const { return ReadText(tmp_.Sub("installed")); }

  TempDir tmp_;
  TlsFileServer server_;
  ScopedEnv ca_{"SSL_CERT_FILE", server_.ca()};
  const std::string dir_ = tmp_.Sub("installers");
  const std::string script_ = tmp_.Sub("fake-dpkg");
  const std::string md5_ = Md5Of(kPackage, tmp_);
};

TEST(BuildNumberTest, Cases) {
  const std::pair<std::string, int64_t> cases[] = {{"220", 220}, {"00220", 220}, {"abc", 0},
                                                   {"", 0},      {"22O", 0},     {" 220", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(BuildNumber(text), want) << text;
  EXPECT_EQ(RunningBuild("1.0.0-00220"), 220);
}

TEST(GetMd5Test, LowerCaseHexOfTheContent) {
  TempDir tmp;
  WriteText(tmp.Sub("f"), "hello\n");
  EXPECT_EQ(getMd5(tmp.Sub("f")).value_or(""), "b1946ac92492d2347c6235b4d2611184");
  EXPECT_FALSE(getMd5(tmp.Sub("missing")));
}

TEST_F(UpdaterTest, TheRunningBuildDoesNothing) {
  for (const char* build : {"220", "00220"}) {
    LogCapture log;
    EXPECT_TRUE(MakeUpdater().Update("1", "0", "0", build, server_.Url("pkg.deb"), md5_));
    EXPECT_TRUE(log.Has(
        fmt::format("msg=\"deviceUpgrade version is the same as current version {}\"", build)));
  }
  EXPECT_TRUE(Packages().empty());
  EXPECT_EQ(server_.Requests(), 0);
  EXPECT_EQ(Installed(), "<missing>");
}

TEST_F(UpdaterTest, AGoodPackageIsDownloadedPrivatelyAndInstalledOnceDetached) {
  LogCapture log;
  // A build that is not a number counts as 0, so it is installed.
  ASSERT_TRUE(MakeUpdater().Update("1", "0", "1", "next", server_.Url("pkg.deb"), md5_))
      << log.Text();
  EXPECT_TRUE(log.Has("msg=\"deviceUpgrade from '220' to '0'\""));
  auto packages = Packages();
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(packages[0].filename().string(), std::regex("installer-[0-9a-f]{8}\\.deb")));
  EXPECT_EQ(fs::status(packages[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadText(packages[0]), kPackage);
  EXPECT_EQ(server_.Requests(), 1);

  ASSERT_TRUE(Eventually([&] { return Installed() != "<missing>"; }));
  std::smatch m;
  const std::string line = Installed();
  ASSERT_TRUE(std::regex_match(line, m, std::regex("-i (.*) pid=([0-9]+) sid=([0-9]+)\n"))) << line;
  EXPECT_EQ(m[1].str(), packages[0].string());
  EXPECT_EQ(m[2].str(), m[3].str()) << "the installer leads a session of its own";
  EXPECT_NE(std::stol(m[3].str()), static_cast<long>(getsid(0)));
}

TEST_F(UpdaterTest, AMatchingPackageInTheFolderIsReusedWithoutDownload) {
  fs::create_directories(dir_);
  const std::string kept = dir_ + "/installer-0000abcd.deb";
  WriteText(kept, kPackage);
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
  LogCapture log;
  ASSERT_TRUE(MakeUpdater().Update("1", "0", "1", "221", "https://127.0.0.1:1/gone", md5_));
  EXPECT_TRUE(log.Has(fmt::format("msg=\"md5 of '{}' match, use it\"", kept)));
  EXPECT_EQ(Packages().size(), 1u);
  ASSERT_TRUE(Eventually([&] { return Installed() != "<missing>"; }));
  EXPECT_NE(Installed().find("-i " + kept + " "), std::string::npos);
}

TEST_F(UpdaterTest, AFileOthersCouldWriteIsNeverReused) {
  fs::create_directories(dir_);
  const std::string planted = dir_ + "/installer-0000abcd.deb";
  WriteText(planted, kPackage);
  fs::permissions(planted,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  ASSERT_TRUE(MakeUpdater().Update("1", "0", "1", "221", server_.Url("pkg.deb"), md5_));
  EXPECT_EQ(Packages().size(), 2u);
  ASSERT_TRUE(Eventually([&] { return Installed() != "<missing>"; }));
  EXPECT_EQ(Installed().find(planted), std::string::npos);
}

TEST_F(UpdaterTest, AnErrorPageFailsTheChecksumAndStays) {
  LogCapture log;
  auto st = MakeUpdater().Update("1", "0", "1", "221", server_.Url("missing.deb"), md5_);
  ASSERT_FALSE(st);
  auto packages = Packages();
  ASSERT_EQ(packages.size(), 1u);
  const std::string page_md5 = getMd5(packages[0].string()).value_or("?");
  EXPECT_EQ(st.error().message(), fmt::format("file checksum not match for '{}': '{}' != '{}'",
                                              packages[0].string(), page_md5, md5_));
  EXPECT_TRUE(log.Has("msg=\"getFile failed, file checksum not match"));
  EXPECT_EQ(Installed(), "<missing>");
}

TEST_F(UpdaterTest, AnUpperCaseChecksumNeverMatches) {
  std::string upper = md5_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, md5_);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(MakeUpdater().Update("1", "0", "1", "221", server_.Url("pkg.deb"), upper));
  }
  EXPECT_EQ(Packages().size(), 2u) << "every such offer downloads again";
  EXPECT_EQ(Installed(), "<missing>");
}

TEST_F(UpdaterTest, AFolderOthersCanWriteIsRefused) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::all);
  auto st = MakeUpdater().Update("1", "0", "1", "221", server_.Url("pkg.deb"), md5_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is not the service's own"), std::string::npos);
  EXPECT_TRUE(Packages().empty());
}

TEST_F(UpdaterTest, ADeadServerIsAbandonedAfterTheStallLimit) {
  // Accepts connections and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = fmt::format("https://127.0.0.1:{}/pkg.deb", ntohs(addr.sin_port));
  auto st = MakeUpdater().Update("1", "0", "1", "221", url, md5_);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Get \"" + url + "\": "), std::string::npos)
      << st.error().message();
}

TEST_F(UpdaterTest, UnderSystemdTheInstallerRunsAsATransientUnit) {
  // systemd-run stands in here: it records its arguments and starts the rest.
  const std::string fake_run = tmp_.Sub("fake-systemd-run");
  WriteText(fake_run, "#!/bin/sh\necho \"$@\" > " + tmp_.Sub("run-args") +
                          "\nwhile [ \"$1\" != -- ]; do shift; done; shift\nexec \"$@\"\n");
  fs::permissions(fake_run, fs::perms::owner_all);
  ScopedEnv unit("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  Settings s = MakeUpdater().settings();
  s.systemd_run = fake_run;
  ASSERT_TRUE(Updater(s).Update("1", "0", "1", "221", server_.Url("pkg.deb"), md5_));
  auto packages = Packages();
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(
      ReadText(tmp_.Sub("run-args")),
      fmt::format("--no-block --collect --quiet -- {} -i {}\n", script_, packages[0].string()));
  EXPECT_NE(Installed().find("-i " + packages[0].string()), std::string::npos);
}

TEST_F(UpdaterTest, AnInstallerThatCannotStartIsReported) {
  Settings s = MakeUpdater().settings();
  s.installer_program = tmp_.Sub("no-such-installer");
  LogCapture log;
  EXPECT_FALSE(Updater(s).Update("1", "0", "1", "221", server_.Url("pkg.deb"), md5_));
  EXPECT_TRUE(log.Has("msg=\"RunInstaller failed for '"));
}

}  // namespace
}  // namespace dz::auto_update
