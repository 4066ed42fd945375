/*
 * Puts whole upgrade offers through the updater against servers on the loopback interface and
 * checks three traces: the returned status and log, the files left in the installer folder, and
 * the lines a fake installer appends to a text file. Packages are built and signed once for the
 * suite, while each test gets its own temp folder, emulator and trust folders. An offer passes
 * from the build comparison through reuse or download, checksum and signature to the installer,
 * and the tests stop it at different points along that path. The installer runs detached, so a
 * test expecting it waits for its line, while a refusal is shown by the file still missing. The
 * last part hands offers to the background worker and varies how the installer and the verifier
 * are started.
 */
#include "lib/auto_update/auto_update.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/websocket/http_client.h"
#include "tests/auto_update/ar_writer.h"
#include "tests/support/emulator.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/package_publisher.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tools/directory_emulator/admin_client.h"

namespace dz::auto_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dz::testing::Eventually;
using dz::testing::LogCapture;
using dz::testing::LoopbackServer;
using dz::testing::PackagePublisher;
using dz::testing::ReadHead;
using dz::testing::ReadText;
using dz::testing::ScopedEnv;
using dz::testing::StreamingServer;
using dz::testing::Subprocess;
using dz::testing::TempDir;
using dz::testing::WriteAll;
using dz::testing::WriteText;

// The exit status of the command, or -1 when 60 seconds bring none. Callers compare with 0, so a
// command that hangs counts as failed.
int RunShell(const std::string& command) {
  Subprocess p({"/bin/sh", "-c", command});
  return p.Wait(60s).value_or(-1);
}

// A plain HTTP server of the test's own that answers every request with
// `body`, or, with `cut_after` set, sends the head announcing all of it and
// only that many bytes, then goes silent while holding the connection
// (kStall) or ends it (kClose).
class PlainHttpServer : public LoopbackServer {
 public:
  // The two cuts lead to different errors in the client: silence runs into its stall limit, an end
  // of stream is noticed at once as a partial message.
  enum Cut { kStall, kClose };
  explicit PlainHttpServer(std::string body, std::optional<size_t> cut_after = std::nullopt,
                           Cut cut = kStall)
      : body_(std::move(body)), cut_after_(cut_after), cut_(cut) {
    // Started in the body, once the members are set, because a connection may call Serve, which
    // reads them, as soon as the server listens.
    Start();
  }
  // Stopped here and not left to the base class: Serve belongs to this class and reads body_,
  // which is gone by the time the base destructor runs.
  ~PlainHttpServer() override { Stop(); }

 private:
  void Serve(int client) override {
    Record(ReadHead(client));
    // The length is that of the whole body even when a cut follows. That mismatch is what lets the
    // client tell a short body from a complete one.
    WriteAll(client, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body_.size()));
    // Without a cut the fallback is the full size, so the same line sends everything. With
    // cut_after 100, the first 100 bytes go out under a head announcing the whole package.
    WriteAll(client, std::string_view(body_).substr(0, cut_after_.value_or(body_.size())));
    // A full answer and a kClose cut both end the sending side here. Only a kStall cut goes on to
    // the read below, with the connection still open and nothing more sent.
    if (!cut_after_ || cut_ == kClose) {
      ::shutdown(client, SHUT_WR);
      return;
    }
    char c;
    // Blocks without sending anything. The read returns 0 when the client closes and a negative
    // value on an error, and either one ends the wait.
    while (::read(client, &c, 1) > 0) {  // until the client gives up
    }
  }

  std::string body_;
  std::optional<size_t> cut_after_;
  Cut cut_;
};

// An HTTP proxy of the test's own that takes CONNECT only and opens every
// tunnel to 127.0.0.1 at the requested port, whatever the host: so a name
// like "emulator.test" that resolves nowhere reaches the emulator, and only
// through it.
class ConnectProxy : public LoopbackServer {
 public:
  ConnectProxy() { Start(); }
  ~ConnectProxy() override { Stop(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port()); }

 private:
  // Serves one tunnel per connection: records the request, dials the port on loopback, confirms
  // with 200 and then copies bytes both ways until one side ends. TLS runs inside the tunnel
  // between client and emulator, so the proxy needs no certificate.
  void Serve(int client) override {
    const std::string head = ReadHead(client);
    Record(head);
    std::smatch m;
    // Only the port is captured, the host is matched and dropped. "CONNECT emulator.test:8443
    // HTTP/1.1" gives "8443", which is then dialled on 127.0.0.1. A plain GET does not match and
    // gets the 405.
    if (!std::regex_search(head, m, std::regex("^CONNECT [^ ]*:([0-9]+) HTTP/1\\.1\r\n"))) {
      WriteAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(m[1].str())));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      ::close(upstream);
      return;
    }
    // Sent only after the upstream connection stands, since the client starts its TLS handshake as
    // soon as it reads this line and those bytes need somewhere to go.
    WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    Relay(client, upstream);
    ::close(upstream);
  }

  // Copies in both directions on one thread. It returns when either side closes or fails, without
  // draining the other, and the caller closes the upstream socket.
  static void Relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[64 * 1024];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR count as readable too: the read that follows then returns what is
        // left, or 0 or an error, which ends the relay. Testing POLLIN alone could spin on a dead
        // socket, as poll would keep returning at once.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        // With two entries, 1 - i is the other side: bytes read from fds[0] go to fds[1] and the
        // reverse.
        WriteAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
  }
};

// The packages of one suite: built and signed once (signing takes a second).
struct Packages {
  PackagePublisher publisher;  // the key the device trusts
  PackagePublisher stranger;   // a key it does not
  TempDir dir;
  std::string Path(std::string_view name) const { return dir.Sub(name); }

  // The order matters: each package is built, then signed, and only then altered or taken apart.
  // The crafted archives come last, because they take members from "signed.deb" and both "attack"
  // packages, which must exist by then.
  Packages() {
    // Both publishers build the same version, so the packages differ in payload, signature and
    // compression and not in what the offer says about them.
    const auto build = [&](const PackagePublisher& p, const char* name, const char* payload) {
      EXPECT_TRUE(p.Build(Path(name), "1.0.1-00221", payload)) << name;
    };
    build(publisher, "signed.deb", "the publisher's build\n");
    EXPECT_TRUE(publisher.Sign(Path("signed.deb")));
    build(publisher, "unsigned.deb", "the publisher's build\n");
    build(stranger, "other.deb", "someone else's build\n");
    EXPECT_TRUE(stranger.Sign(Path("other.deb")));
    // Signed, then its content swapped for another build's.
    build(publisher, "changed.deb", "the publisher's build\n");
    // Signing has to come before the swap below. The signature member then still covers the old
    // data archive, which gives a package with a signature that is present but does not verify.
    EXPECT_TRUE(publisher.Sign(Path("changed.deb")));
    build(stranger, "swap.deb", "a payload of the attacker's\n");
    // "ar x" unpacks the data archive into the folder and "ar r" replaces the member of the same
    // name where it stands, so layout and member names stay as built and only the content differs.
    EXPECT_EQ(RunShell("cd " + dir.path().string() +
                       " && ar x swap.deb data.tar.gz && ar r changed.deb data.tar.gz"),
              0);
    // The attacker's members, to be put beside the publisher's signed ones.
    EXPECT_TRUE(stranger.Build(Path("attack-xz.deb"), "1.0.1-00221", kAttackerPayload, "xz"));
    EXPECT_TRUE(stranger.Build(Path("attack.deb"), "1.0.1-00221", kAttackerPayload));
    // The crafted archives are written from raw parts and not with ar, because they need repeated
    // names, odd orders and a name field that differs from the member it was taken from.
    for (const Crafted& c : kCrafted) {
      std::vector<dz::testing::ArPart> parts;
      for (const auto& [field, from, member] : c.parts) {
        parts.push_back({field, Member(from, member)});
      }
      WriteText(Path(c.name), dz::testing::ArArchive(parts));
    }
  }

  // The bytes of the first member `name` of package `package`.
  std::string Member(const std::string& package, const std::string& name) const {
    // One scratch file serves each call. The redirection truncates it and the content is read back
    // before returning, so calls must not overlap.
    const std::string out = Path("member.out");
    EXPECT_EQ(RunShell(fmt::format("ar p '{}' '{}' > '{}'", Path(package), name, out)), 0);
    return ReadText(out);
  }

  static constexpr char kAttackerPayload[] = "the attacker's payload\n";

  // Packages made of the publisher's signed members ("signed.deb") and an
  // attacker's ("attack*.deb") in another layout.
  struct Part {
    // Usually equal to `member`. In "slash.deb" they differ: the field is "data.tar.gz/" while the
    // bytes come from the member "data.tar.gz".
    const char* field;  // the name as written into the archive
    const char* package;
    const char* member;
  };
  struct Crafted {
    const char* name;
    std::vector<Part> parts;
    // The end of the expected refusal message, compared word for word, so a change to the
    // updater's wording has to be made here as well.
    const char* reason;
    bool passes_debsig_verify;  // the bypass itself: dpkg installs the attacker's members
  };
  // The updater wants the control archive as second member and one archive of each kind. The
  // reason names the member at which the check stops: in "data-xz-first.deb" that is the signed
  // "data.tar.gz", since the xz archive was met first, while "xz-after.deb" has them the other way
  // round and names "data.tar.xz". In "slash.deb" the name with the trailing slash already counts
  // as a data archive, so the plain one after it is the second.
  static inline const std::vector<Crafted> kCrafted = {
      {"control-xz-first.deb",
       {{"debian-binary", "signed.deb", "debian-binary"},
        {"_gpgorigin", "signed.deb", "_gpgorigin"},
        {"control.tar.xz", "attack-xz.deb", "control.tar.xz"},
        {"data.tar.xz", "attack-xz.deb", "data.tar.xz"},
        {"control.tar.gz", "signed.deb", "control.tar.gz"},
        {"data.tar.gz", "signed.deb", "data.tar.gz"}},
       "the second member is '_gpgorigin', not the control archive",
       true},
      {"data-xz-first.deb",
       {{"debian-binary", "signed.deb", "debian-binary"},
        {"control.tar.gz", "signed.deb", "control.tar.gz"},
        {"data.tar.xz", "attack-xz.deb", "data.tar.xz"},
        {"data.tar.gz", "signed.deb", "data.tar.gz"},
        {"_gpgorigin", "signed.deb", "_gpgorigin"}},
       "a second data archive 'data.tar.gz'",
       true},
      {"reordered.deb",
       {{"debian-binary", "signed.deb", "debian-binary"},
        {"data.tar.gz", "signed.deb", "data.tar.gz"},
        {"control.tar.gz", "signed.deb", "control.tar.gz"},
        {"_gpgorigin", "signed.deb", "_gpgorigin"}},
       "the second member is 'data.tar.gz', not the control archive",
       false},
      {"xz-after.deb",
       {{"debian-binary", "signed.deb", "debian-binary"},
        {"control.tar.gz", "signed.deb", "control.tar.gz"},
        {"data.tar.gz", "signed.deb", "data.tar.gz"},
        {"data.tar.xz", "attack-xz.deb", "data.tar.xz"},
        {"_gpgorigin", "signed.deb", "_gpgorigin"}},
       "a second data archive 'data.tar.xz'",
       false},
      {"control-twice.deb",
       {{"debian-binary", "signed.deb", "debian-binary"},
        {"control.tar.gz", "signed.deb", "control.tar.gz"},
        {"data.tar.gz", "signed.deb", "data.tar.gz"},
        {"control.tar.gz", "attack.deb", "control.tar.gz"},
        {"_gpgorigin", "signed.deb", "_gpgorigin"}},
       "a second control archive 'control.tar.gz'",
       false},
      {"slash.deb",
       {{"debian-binary", "signed.deb", "debian-binary"},
        {"control.tar.gz", "signed.deb", "control.tar.gz"},
        {"data.tar.gz/", "attack.deb", "data.tar.gz"},
        {"data.tar.gz", "signed.deb", "data.tar.gz"},
        {"_gpgorigin", "signed.deb", "_gpgorigin"}},
       "a second data archive 'data.tar.gz'",
       false},
  };
};

// Member order carries meaning here: the paths are derived from tmp_, and the CA variable from
// dir_, so both must be declared, and thus built, before the members using them. A new fixture per
// test means a fresh folder, emulator and trust setup, and only packages_ is shared.
class UpdaterTest : public ::testing::Test {
 protected:
  // Held by pointer so that the slow building and signing happens when the suite starts, not
  // during static initialisation, and the temp folder is removed when the suite ends.
  static void SetUpTestSuite() { packages_ = new Packages(); }
  static void TearDownTestSuite() {
    delete packages_;
    packages_ = nullptr;
  }

  // Trusts the publisher's key in the folders the settings point to and the stranger's key in a
  // separate one, then uploads the packages and writes the fake installer. A test changing the
  // trust folders affects only itself, since they lie under its own tmp_.
  void SetUp() override {
    ASSERT_TRUE(dir_.started());
    ASSERT_TRUE(packages_->publisher.TrustIn(system_root_));
    ASSERT_TRUE(packages_->stranger.TrustIn(elsewhere_));  // trusted by nobody here
    for (const char* name : {"signed.deb", "unsigned.deb", "other.deb", "changed.deb"}) {
      Publish(name, ReadText(packages_->Path(name)));
    }
    for (const auto& crafted : Packages::kCrafted) {
      Publish(crafted.name, ReadText(packages_->Path(crafted.name)));
    }
    // Stands in for dpkg and appends one line per start: its arguments, its pid and its session
    // id, which is field 6 of /proc/PID/stat. Splitting that file at blanks works because the
    // program name in field 2, "fake-dpkg", contains none.
    WriteText(script_, "#!/bin/sh\necho \"$@ pid=$$ sid=$(cut -d' ' -f6 /proc/$$/stat)\" >> " +
                           tmp_.Sub("installed") + "\n");
    // The script is executed directly, so it needs the execute bit, which a freshly written text
    // file lacks.
    fs::permissions(script_, fs::perms::owner_all);
  }

  // A failing ASSERT in a helper like this leaves only the helper. The test is marked as failed,
  // but the caller goes on with its next statement.
  void Publish(const std::string& name, const std::string& bytes) {
    auto put = emulator::AdminRequest(dir_.admin_url(), "PUT", "/v1/files/" + name, bytes);
    ASSERT_TRUE(put && put->status == 201) << name;
  }
  void RedirectTo(const std::string& name, const std::string& location) {
    auto put = dir_.Put("/v1/redirects/" + name, {{"location", location}});
    ASSERT_EQ(put.status, 201) << put.body;
  }
  std::string Url(std::string_view name, std::string_view host = "localhost") const {
    return fmt::format("https://{}:{}/files/{}", host, dir_.port(), name);
  }
  // An unreadable package gives an empty string here, which then fails the checks of the test
  // instead of throwing.
  std::string Md5(std::string_view name) const {
    return getMd5(packages_->Path(name)).value_or("");
  }

  // The common ground for the tests: running build 220, the fake installer and a stall limit of
  // one second, short enough to wait out. Tests needing something else change their own copy
  // before building an Updater from it.
  Settings MakeSettings() const {
    return Settings{.installers_dir = dir_path_,
                    .running_version = "1.0.0-00220",
                    .installer_program = script_,
                    .stall_limit = 1s,
                    .publisher_key = packages_->publisher.key_id(),
                    .policies_dir = (system_root_ / "etc/debsig/policies").string(),
                    .keyrings_dir = (system_root_ / "usr/share/debsig/keyrings").string()};
  }
  Updater MakeUpdater() const { return Updater(MakeSettings()); }

  std::vector<fs::path> Folder() const {
    std::vector<fs::path> out;
    // A missing folder is reported as empty, since an offer turned down early may not create it
    // and directory_iterator would throw on the missing path.
    if (!fs::exists(dir_path_)) return out;
    for (const auto& e : fs::directory_iterator(dir_path_)) out.push_back(e.path());
    return out;
  }
  // Reads as "<missing>" while no installer has run, which is how tests assert that nothing was
  // installed.
  std::string Installed() const { return ReadText(tmp_.Sub("installed")); }
  // The fake installer writes one line per start, so the number of newlines is the number of
  // installations.
  static long Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

  static Packages* packages_;
  TempDir tmp_;
  dz::testing::Emulator dir_;
  // Makes the emulator's own CA the trusted one, so that its https addresses pass certificate
  // checks during the test.
  ScopedEnv ca_{"SSL_CERT_FILE", dir_.ca_file().string()};
  // The proxy variables are blanked so that settings of the machine running the tests cannot
  // reroute requests. Tests that want a proxy set one on top for a limited scope.
  ScopedEnv no_proxy_{"no_proxy", ""};
  ScopedEnv https_proxy_{"https_proxy", ""};
  ScopedEnv http_proxy_{"http_proxy", ""};
  const fs::path system_root_ = tmp_.path() / "system";
  const fs::path elsewhere_ = tmp_.path() / "elsewhere";
  const std::string dir_path_ = tmp_.Sub("installers");
  const std::string script_ = tmp_.Sub("fake-dpkg");
};

Packages* UpdaterTest::packages_ = nullptr;

TEST(BuildNumberTest, Cases) {
  // The whole text must be digits: a letter O in place of a zero or a leading blank makes the
  // result 0, not 22 or 220. Leading zeros do not matter.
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
  // Builds are compared as numbers, so "00220" equals the running 220, while the log repeats the
  // text as offered.
  for (const char* build : {"220", "00220"}) {
    LogCapture log;
    EXPECT_TRUE(MakeUpdater().Update("1", "0", "0", build, Url("signed.deb"), Md5("signed.deb")));
    EXPECT_TRUE(log.Has(
        fmt::format("msg=\"deviceUpgrade version is the same as current version {}\"", build)));
  }
  // The missing download shows that the comparison comes before any request, even though the
  // address and checksum offered are good.
  EXPECT_TRUE(Folder().empty());
  EXPECT_EQ(Installed(), "<missing>");
}

// Directly and through a CONNECT proxy (to a name only the proxy can reach).
TEST_F(UpdaterTest, ASignedPackageIsDownloadedPrivatelyAndInstalledOnceDetached) {
  ConnectProxy proxy;
  const std::string proxied_url = Url("signed.deb", "emulator.test");
  for (bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "through the proxy" : "direct");
    // Both traces of the previous pass must go. A package left in the folder would match the
    // checksum and be reused without a download, and an old installer line would satisfy the wait
    // below before the new one is written.
    fs::remove_all(dir_path_);
    fs::remove(tmp_.Sub("installed"));
    ScopedEnv via("https_proxy", through_proxy ? proxy.url() : "");
    LogCapture log;
    // A build that is not a number counts as 0, so it is installed.
    ASSERT_TRUE(MakeUpdater().Update(
        "1", "0", "1", "next", through_proxy ? proxied_url : Url("signed.deb"), Md5("signed.deb")))
        << log.Text();
    EXPECT_TRUE(log.Has("msg=\"deviceUpgrade from '220' to '0'\""));
    auto packages = Folder();
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_TRUE(std::regex_match(packages[0].filename().string(),
                                 std::regex("installer-[0-9a-f]{8}\\.deb")));
    // Exactly owner read and write: a bit for group or others would fail the comparison as well as
    // a missing one.
    EXPECT_EQ(fs::status(packages[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadText(packages[0]), ReadText(packages_->Path("signed.deb")));
    EXPECT_TRUE(log.Has(fmt::format("downloaded '{}': md5 {}, sha256 {}", packages[0].string(),
                                    Md5("signed.deb"),
                                    getSha256(packages_->Path("signed.deb")).value_or("?"))));

    // Update returns without waiting for the installer. Waiting for the closing newline, not just
    // for the file, avoids matching a line that is only partly written.
    ASSERT_TRUE(Eventually([&] { return Installed().ends_with('\n'); }));
    std::smatch m;
    const std::string line = Installed();
    ASSERT_TRUE(std::regex_match(line, m, std::regex("-i (.*) pid=([0-9]+) sid=([0-9]+)\n")))
        << line;
    EXPECT_EQ(m[1].str(), packages[0].string());
    // A process whose pid equals its session id is a session leader. The next check adds that this
    // is not the test's session, so ending the latter does not take the installer along.
    EXPECT_EQ(m[2].str(), m[3].str()) << "the installer leads a session of its own";
    EXPECT_NE(std::stol(m[3].str()), static_cast<long>(getsid(0)));
  }
  const auto tunnels = proxy.Requests();
  // One tunnel for two passes: the direct pass did not touch the proxy, and the second one needed
  // a single connection.
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0], fmt::format("CONNECT emulator.test:{} HTTP/1.1", dir_.port()));
}

TEST_F(UpdaterTest, APackageWithoutTheTrustedSignatureIsRefusedAndKept) {
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"unsigned.deb", "the package carries no origin signature"},
      {"other.deb", "the package is signed by a key the device does not trust"},
      {"changed.deb", "the signature does not verify: the package was changed after signing"},
  };
  ConnectProxy proxy;
  for (bool through_proxy : {false, true}) {
    ScopedEnv via("https_proxy", through_proxy ? proxy.url() : "");
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, through_proxy ? "through the proxy" : "direct"));
      // Starts each case with an empty folder, so the single file found afterwards is the one this
      // offer downloaded.
      fs::remove_all(dir_path_);
      LogCapture log;
      auto st = MakeUpdater().Update("1", "0", "1", "221",
                                     Url(c.name, through_proxy ? "emulator.test" : "localhost"),
                                     Md5(c.name));
      // The checksum offered is that of the package itself, so the download and the checksum pass
      // and the refusal comes from the signature step.
      ASSERT_FALSE(st);
      auto packages = Folder();
      ASSERT_EQ(packages.size(), 1u) << "the package stays for the operator";
      EXPECT_EQ(ReadText(packages[0]), ReadText(packages_->Path(c.name)));
      const std::string want =
          fmt::format("package '{}' refused: {}", packages[0].string(), c.reason);
      EXPECT_EQ(st.error().message(), want);
      EXPECT_TRUE(log.Has(fmt::format("msg=\"getFile failed, {}", want))) << log.Text();
      EXPECT_FALSE(log.Has("RunInstaller"));
    }
  }
  // Three cases in two passes, but only the three offers of the proxied pass may show up here.
  EXPECT_EQ(proxy.Requests().size(), std::size(cases));
  EXPECT_EQ(Installed(), "<missing>");
}

// debsig-verify vouches for the members it finds by name, dpkg installs the
// first of each kind: a package with other members beside the signed ones
// must never reach the installer, however its signature reads.
TEST_F(UpdaterTest, APackageLaidOutOtherwiseThanThePublisherBuildsIsRefused) {
  for (const auto& c : Packages::kCrafted) {
    SCOPED_TRACE(c.name);
    // For the rows marked so, the two system tools are first run on the package directly, with the
    // same policy and keyring folders the updater uses. This shows that the refusal further down
    // comes from the layout check and not from a failing signature.
    if (c.passes_debsig_verify) {
      // The bypass is real: the signature check alone accepts the package,
      // and what dpkg would install is the attacker's.
      EXPECT_EQ(RunShell(fmt::format("/usr/bin/debsig-verify --policies-dir '{}' --keyrings-dir "
                                     "'{}' '{}' >/dev/null 2>&1",
                                     (system_root_ / "etc/debsig/policies").string(),
                                     (system_root_ / "usr/share/debsig/keyrings").string(),
                                     packages_->Path(c.name))),
                0);
      EXPECT_EQ(RunShell(fmt::format("dpkg-deb --fsys-tarfile '{}' | tar -xO ./{} > '{}'",
                                     packages_->Path(c.name), PackagePublisher::kPayloadPath,
                                     tmp_.Sub("dpkg-sees"))),
                0);
      EXPECT_EQ(ReadText(tmp_.Sub("dpkg-sees")), Packages::kAttackerPayload);
    }
    // Clears the previous package, so that the count of one and the path in the expected message
    // refer to this row.
    fs::remove_all(dir_path_);
    LogCapture log;
    auto st = MakeUpdater().Update("1", "0", "1", "221", Url(c.name), Md5(c.name));
    ASSERT_FALSE(st);
    auto packages = Folder();
    ASSERT_EQ(packages.size(), 1u) << "a complete package stays for the operator";
    const std::string want =
        fmt::format("package '{}' refused: {}", packages[0].string(), c.reason);
    EXPECT_EQ(st.error().message(), want);
    EXPECT_TRUE(log.Has(fmt::format("msg=\"getFile failed, {}", want))) << log.Text();
    EXPECT_FALSE(log.Has("RunInstaller"));
  }
  EXPECT_EQ(Installed(), "<missing>");
  // The publisher's own package, untouched, goes to the installer.
  fs::remove_all(dir_path_);
  ASSERT_TRUE(MakeUpdater().Update("1", "0", "1", "221", Url("signed.deb"), Md5("signed.deb")));
  ASSERT_TRUE(Eventually([&] { return Installed().ends_with('\n'); }));
  // One line in total, although the loop before made an offer for each crafted package: only the
  // final, unaltered one reached the installer.
  EXPECT_EQ(Lines(Installed()), 1);
}

TEST_F(UpdaterTest, AMatchingPackageInTheFolderIsReusedOnlyWhenSigned) {
  for (const char* name : {"signed.deb", "unsigned.deb"}) {
    SCOPED_TRACE(name);
    fs::remove_all(dir_path_);
    fs::create_directories(dir_path_);
    const std::string kept = dir_path_ + "/installer-0000abcd.deb";
    fs::copy_file(packages_->Path(name), kept);
    // Mode 0600, as the updater leaves its own downloads. A file that others may write is passed
    // over, which would turn this test into one of the download.
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
    LogCapture log;
    // Nothing can be fetched from this address, so success can only come from the kept file. The
    // unsigned one matches its checksum too and is logged as used, yet still fails: reuse skips
    // the download, not the signature check.
    auto st = MakeUpdater().Update("1", "0", "1", "221", "https://127.0.0.1:1/gone", Md5(name));
    EXPECT_TRUE(log.Has(fmt::format("msg=\"md5 of '{}' match, use it\"", kept)));
    EXPECT_EQ(Folder().size(), 1u);
    EXPECT_EQ(bool(st), std::string(name) == "signed.deb");
  }
  ASSERT_TRUE(Eventually([&] { return Installed().ends_with('\n'); }));
  EXPECT_TRUE(Installed().starts_with(fmt::format("-i {}/installer-0000abcd.deb pid=", dir_path_)));
  // Two offers but one installation, the signed package's.
  EXPECT_EQ(Lines(Installed()), 1) << Installed();
}

TEST_F(UpdaterTest, AFileOthersCouldWriteIsNeverReused) {
  fs::create_directories(dir_path_);
  const std::string planted = dir_path_ + "/installer-0000abcd.deb";
  fs::copy_file(packages_->Path("signed.deb"), planted);
  // Content and checksum are right here, only the write bit for others is wrong. That alone must
  // be enough to download again, hence two files below and an installer line without the planted
  // path.
  fs::permissions(planted,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  ASSERT_TRUE(MakeUpdater().Update("1", "0", "1", "221", Url("signed.deb"), Md5("signed.deb")));
  EXPECT_EQ(Folder().size(), 2u);
  ASSERT_TRUE(Eventually([&] { return Installed().ends_with('\n'); }));
  EXPECT_EQ(Installed().find(planted), std::string::npos);
}

TEST_F(UpdaterTest, AnErrorPageFailsTheChecksumAndStays) {
  LogCapture log;
  // The name was not published, so the server's error page becomes the downloaded file. It is
  // complete as a transfer, which is why it stays, and its checksum appears in the message as the
  // actual value.
  auto st = MakeUpdater().Update("1", "0", "1", "221", Url("missing.deb"), Md5("signed.deb"));
  ASSERT_FALSE(st);
  auto packages = Folder();
  ASSERT_EQ(packages.size(), 1u);
  const std::string page_md5 = getMd5(packages[0].string()).value_or("?");
  EXPECT_EQ(st.error().message(), fmt::format("file checksum not match for '{}': '{}' != '{}'",
                                              packages[0].string(), page_md5, Md5("signed.deb")));
  EXPECT_TRUE(log.Has("msg=\"getFile failed, file checksum not match"));
  EXPECT_EQ(Installed(), "<missing>");
}

TEST_F(UpdaterTest, AnUpperCaseChecksumNeverMatches) {
  std::string upper = Md5("signed.deb");
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Guards the test itself: a checksum made of digits alone would look the same in upper case and
  // prove nothing.
  ASSERT_NE(upper, Md5("signed.deb"));
  // The folder is kept between the two rounds on purpose. The first file would be reused if letter
  // case were ignored, so two files show that the comparison is exact for reuse as well as after
  // the download.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(MakeUpdater().Update("1", "0", "1", "221", Url("signed.deb"), upper));
  }
  EXPECT_EQ(Folder().size(), 2u) << "every such offer downloads again";
  EXPECT_EQ(Installed(), "<missing>");
}

TEST_F(UpdaterTest, AFolderOthersCanWriteIsRefused) {
  fs::create_directories(dir_path_);
  // Opens the folder to everyone. The refusal comes before anything is written into it, so it is
  // still empty afterwards.
  fs::permissions(dir_path_, fs::perms::all);
  auto st = MakeUpdater().Update("1", "0", "1", "221", Url("signed.deb"), Md5("signed.deb"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is not the service's own"), std::string::npos);
  EXPECT_TRUE(Folder().empty());
}

TEST_F(UpdaterTest, RedirectsAreFollowedUpToTenAndNeverFromHttpsToHttp) {
  // hop1 -> hop2 -> ... -> hop10 -> signed.deb: ten redirects.
  for (int i = 1; i <= 10; ++i) {
    // From hop1 to hop10 there are nine redirects and the one to the package is the tenth, which
    // is still allowed. Starting at hop0 adds one more and goes over. The last location is
    // relative, so "signed.deb" resolves beside hop10 under /files/.
    RedirectTo(fmt::format("hop{}", i), i < 10 ? fmt::format("/files/hop{}", i + 1) : "signed.deb");
  }
  RedirectTo("hop0", "/files/hop1");  // eleven
  RedirectTo("down.deb", fmt::format("http://127.0.0.1:{}/files/signed.deb", dir_.port()));
  // Points at itself, so it can end only through the limit and must give the same error as the
  // chain that is one too long.
  RedirectTo("loop.deb", Url("loop.deb"));
  struct Case {
    const char* name;
    const char* error;  // empty: installed
  };
  const Case cases[] = {
      {"hop1", ""},
      {"hop0", "stopped after 10 redirects"},
      {"loop.deb", "stopped after 10 redirects"},
      {"down.deb", "redirect from https to http refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed after the first case in particular: its good package would match the checksum offered
    // by the others, and they would succeed without following a single redirect.
    fs::remove_all(dir_path_);
    auto st = MakeUpdater().Update("1", "0", "1", "221", Url(c.name), Md5("signed.deb"));
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("Get \"https://")) << st.error().message();
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
  }
  ASSERT_TRUE(Eventually([&] { return Installed().ends_with('\n'); }));
  // Of the four offers only hop1 led to an installation.
  EXPECT_EQ(Lines(Installed()), 1) << Installed();
}

TEST_F(UpdaterTest, APlainHttpOfferGoesThroughTheHttpProxy) {
  // The test's server stands in for the proxy: a request for another host
  // reaching it, in absolute form, is the proxy's traffic.
  PlainHttpServer proxy(ReadText(packages_->Path("signed.deb")));
  // With the variable set, the client connects to this server whatever host the address names, so
  // the example host is not looked up.
  ScopedEnv via("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()));
  const std::string url = "http://packages.example.test/agent/signed.deb";
  ASSERT_TRUE(MakeUpdater().Update("1", "0", "1", "221", url, Md5("signed.deb")));
  EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"GET " + url + " HTTP/1.1"});
  ASSERT_TRUE(Eventually([&] { return Installed().ends_with('\n'); }));
}

TEST_F(UpdaterTest, AStallingServerIsGivenUpAfterTheStallLimit) {
  // Mid-body: the head announces the whole package, then nothing more comes.
  PlainHttpServer stalling(ReadText(packages_->Path("signed.deb")), /*cut_after=*/100);
  const std::string mid_body = fmt::format("http://127.0.0.1:{}/signed.deb", stalling.port());
  // Before TLS: the emulator accepts connections and never answers.
  ASSERT_EQ(dir_.Put("/v1/behaviour", {{"refuse", "hang"}}).status, 200);
  // The same limit has to hold in two phases: while reading a body and while waiting for the TLS
  // handshake. Both must end in the same message, with the address of the offer in it.
  for (const std::string& url : {mid_body, Url("signed.deb")}) {
    SCOPED_TRACE(url);
    LogCapture log;
    auto st = MakeUpdater().Update("1", "0", "1", "221", url, Md5("signed.deb"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              fmt::format("Get \"{}\": i/o timeout: no progress for 1s", url));
    EXPECT_TRUE(log.Has("msg=\"getFile failed, Get \\\"" + url));
    EXPECT_TRUE(Folder().empty()) << "a failed download is deleted at once";
  }
  EXPECT_EQ(Installed(), "<missing>");
}

TEST_F(UpdaterTest, ABodyEndingBeforeItsAnnouncedLengthFailsTheDownload) {
  // The same 100 bytes as in the stalling case, but the connection ends. The client must compare
  // what it got with the announced length instead of taking the end of the stream for the end of
  // the package.
  PlainHttpServer cut(ReadText(packages_->Path("signed.deb")), /*cut_after=*/100,
                      PlainHttpServer::kClose);
  const std::string url = fmt::format("http://127.0.0.1:{}/signed.deb", cut.port());
  auto st = MakeUpdater().Update("1", "0", "1", "221", url, Md5("signed.deb"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("Get \"{}\": partial message", url));
  EXPECT_TRUE(Folder().empty()) << "a failed download is deleted at once";
  EXPECT_EQ(Installed(), "<missing>");
}

TEST(MaxInstallerSizeTest, WholeMiBAboveZeroElseTheDefaultWithAWarning) {
  // The number counts MiB, so "1" becomes 1048576 bytes. The last value is a valid number, but
  // times 2^20 it is about 1.05e20, beyond what 64 bits hold, so it falls back to the default like
  // the malformed ones.
  const std::pair<std::string, uint64_t> cases[] = {
      {"1", uint64_t{1} << 20},          {"600", uint64_t{600} << 20},
      {"0", kDefaultMaxInstallerSize},   {"-5", kDefaultMaxInstallerSize},
      {"abc", kDefaultMaxInstallerSize}, {"1.5", kDefaultMaxInstallerSize},
      {"", kDefaultMaxInstallerSize},    {"99999999999999", kDefaultMaxInstallerSize}};
  for (const auto& [text, want] : cases) {
    LogCapture log;
    EXPECT_EQ(MaxInstallerSize(text), want) << text;
    // Ties the warning to the fallback in both directions: it must appear for a value that was
    // replaced and stay away for one that was accepted.
    EXPECT_EQ(log.Has(fmt::format("max_installer_size '{}' is not a whole number of MiB", text)),
              want == kDefaultMaxInstallerSize)
        << text;
  }
}

// An endless body, one announced above the bound and one that runs past it:
// each ends at the bound and leaves nothing behind.
TEST_F(UpdaterTest, ADownloadIsBoundedAndAFailedOneIsDeleted) {
  constexpr uint64_t kBound = uint64_t{1} << 20;
  struct Case {
    const char* what;
    StreamingServer::Shape shape;
    std::string error;
  };
  // With a bound of 1048576 bytes, the first body has no announced length and is cut while
  // reading, and the second is turned down by its announced 2097152. The third announces exactly
  // the bound, which is allowed: the client stops at that length, although the server has twice as
  // much to send.
  const Case cases[] = {
      {"endless",
       {.total = 64 << 20, .piece = 64 << 10, .pause = 0ms, .announced = {}},
       "the response is longer than the limit of 1048576 bytes, cut off"},
      {"announced above the bound",
       {.total = 2 << 20, .piece = 64 << 10, .pause = 0ms, .announced = 2 << 20},
       "the response announces 2097152 bytes, over the limit of 1048576 bytes"},
      {"running past what it announced",
       {.total = 2 << 20, .piece = 64 << 10, .pause = 0ms, .announced = kBound},
       ""},  // cut at its own length: a complete but wrong package
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_path_);
    StreamingServer server(c.shape);
    Settings s = MakeSettings();
    s.max_installer_size = kBound;
    auto st = Updater(s).Update("1", "0", "1", "221", server.url(), Md5("signed.deb"));
    ASSERT_FALSE(st);
    // The third case is a complete transfer as far as HTTP is concerned, so it fails only at the
    // checksum and its file stays, with exactly the announced size. The other two fail as
    // downloads and leave no file.
    if (c.error.empty()) {
      EXPECT_TRUE(st.error().message().starts_with("file checksum not match"));
      ASSERT_EQ(Folder().size(), 1u);
      EXPECT_EQ(fs::file_size(Folder()[0]), kBound);
      continue;
    }
    EXPECT_EQ(st.error().message(), fmt::format("Get \"{}\": {}", server.url(), c.error));
    EXPECT_TRUE(Folder().empty()) << "a failed download is deleted at once";
  }
  EXPECT_EQ(Installed(), "<missing>");
}

TEST_F(UpdaterTest, TheOldestFilesGiveWaySoTheFolderStaysWithinTheBound) {
  constexpr uint64_t kBound = uint64_t{1} << 20;
  fs::create_directories(dir_path_);
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::string> kept;
  // Three files of 400 KiB make 1200 KiB, above the bound of 1024 KiB. Removing one leaves 800 KiB
  // and room for the small package, so just the oldest has to go. Their ages are set to three, two
  // and one hours, as files written in quick succession might not differ clearly.
  for (int i = 0; i < 3; ++i) {
    kept.push_back(dir_path_ + fmt::format("/installer-0000000{}.deb", i));
    WriteText(kept.back(), std::string(400 << 10, 'k'));
    fs::permissions(kept.back(), fs::perms::owner_read | fs::perms::owner_write);
    // The first is the oldest.
    fs::last_write_time(kept.back(), now - std::chrono::hours(3 - i));
  }
  Settings s = MakeSettings();
  s.max_installer_size = kBound;
  LogCapture log;
  ASSERT_TRUE(Updater(s).Update("1", "0", "1", "221", Url("signed.deb"), Md5("signed.deb")))
      << log.Text();
  EXPECT_FALSE(fs::exists(kept[0]));
  EXPECT_TRUE(fs::exists(kept[1]) && fs::exists(kept[2]));
  EXPECT_TRUE(log.Has(fmt::format("'{}' deleted to make room for the download", kept[0])));
  uint64_t held = 0;
  for (const auto& f : Folder()) held += fs::file_size(f);
  EXPECT_LE(held, kBound);
  // The two younger files and the new package.
  EXPECT_EQ(Folder().size(), 3u);
}

// The handle loop hands offers to the worker and goes on at once.
TEST_F(UpdaterTest, TheWorkerRunsOneDownloadAtATimeAndALaterOfferCancelsIt) {
  // One byte every 50 ms of a body of a million: it would drip for hours.
  StreamingServer dripping({.total = 1 << 20, .piece = 1, .pause = 50ms, .announced = 1 << 20});
  Settings s = MakeSettings();
  // The server sends a byte every 50 ms, so the stall limit is not reached. The download can then
  // end within the test only by being cancelled.
  s.stall_limit = 60s;
  UpgradeWorker worker(Context::Background());
  std::mutex mu;
  std::vector<std::string> outcomes;
  // Makes a callback that notes its offer's name with the result. Callbacks may come from the
  // worker's thread, hence the lock, and the order of the entries is part of what is checked.
  auto record = [&](const char* which) {
    return [&, which](const Status& st) {
      std::lock_guard lock(mu);
      outcomes.push_back(fmt::format("{}: {}", which, st ? "ok" : st.error().message()));
    };
  };
  LogCapture log;
  const Offer slow{"1", "0", "1", "221", dripping.url(), Md5("signed.deb")};
  worker.Start(s, slow, record("slow"));
  // Waits until the download is really under way. Otherwise the offers that follow might meet a
  // worker that has not yet asked the server for anything.
  ASSERT_TRUE(Eventually([&] { return dripping.Requests().size() == 1; }));
  // The same package again: ignored, nothing else is asked of the server.
  worker.Start(s, slow, record("again"));
  EXPECT_TRUE(log.Has("deviceUpgrade ignored, the same package is downloading"));
  // The running build: nothing to do.
  worker.Start(s, {"1", "0", "0", "220", dripping.url(), "x"}, record("same build"));
  // Another package: the dripping download ends and its partial file goes.
  worker.Start(s, {"1", "0", "1", "222", Url("signed.deb"), "another package's checksum"},
               record("other"));
  // Returns once the worker has nothing left to do, so the outcomes are complete when they are
  // read below.
  worker.WaitIdle();
  std::lock_guard lock(mu);
  // Four offers but three outcomes: the ignored repetition does not call its callback. The offer
  // of the running build is answered while the slow download goes on, so it comes first, and the
  // cancelled download reports before the one that replaced it.
  ASSERT_EQ(outcomes.size(), 3u) << log.Text();
  EXPECT_EQ(outcomes[0], "same build: ok");
  EXPECT_EQ(outcomes[1], fmt::format("slow: Get \"{}\": request cancelled", dripping.url()));
  EXPECT_TRUE(outcomes[2].starts_with("other: file checksum not match")) << outcomes[2];
  // The partial file of the cancelled download is gone, while the second package arrived whole and
  // failed only its checksum.
  EXPECT_EQ(Folder().size(), 1u) << "only the complete (refused) package stays";
  // Still the single request of the slow offer, so neither the repeated offer nor the one for the
  // running build reached this server.
  EXPECT_EQ(dripping.Requests().size(), 1u);
}

TEST_F(UpdaterTest, TheServiceStoppingEndsTheDownload) {
  StreamingServer dripping({.total = 1 << 20, .piece = 1, .pause = 50ms, .announced = 1 << 20});
  // The worker gets a context that the test can cancel, in place of the service's own. Cancelling
  // it must reach a download already running, not just stop new ones.
  auto [service, stop] = Context::WithCancel(Context::Background());
  Settings s = MakeSettings();
  s.stall_limit = 60s;
  UpgradeWorker worker(service);
  std::optional<Status> outcome;
  std::mutex mu;
  worker.Start(s, {"1", "0", "1", "221", dripping.url(), Md5("signed.deb")}, [&](const Status& st) {
    std::lock_guard lock(mu);
    outcome = st;
  });
  // Stopping before the request has arrived would test an offer that never started downloading.
  ASSERT_TRUE(Eventually([&] { return dripping.Requests().size() == 1; }));
  stop();
  worker.WaitIdle();
  std::lock_guard lock(mu);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  // Compared by identity of the error and not by its text, so a caller can tell a stop from a
  // failed download even with the address wrapped around it.
  EXPECT_TRUE(Is(outcome->error(), websocket::ErrRequestCancelled()));
  EXPECT_TRUE(Folder().empty());
  EXPECT_EQ(Installed(), "<missing>");
}

TEST_F(UpdaterTest, UnderSystemdTheInstallerRunsAsATransientUnit) {
  // systemd-run stands in here: it records its arguments and starts the rest.
  const std::string fake_run = tmp_.Sub("fake-systemd-run");
  // Writes its arguments to a file, drops them up to and including "--" and then becomes the
  // remaining command. From "--quiet -- fake-dpkg -i x.deb" it goes on as "fake-dpkg -i x.deb".
  WriteText(fake_run, "#!/bin/sh\necho \"$@\" > " + tmp_.Sub("run-args") +
                          "\nwhile [ \"$1\" != -- ]; do shift; done; shift\nexec \"$@\"\n");
  fs::permissions(fake_run, fs::perms::owner_all);
  // systemd sets this variable for the services it starts. Its presence is what makes the updater
  // use systemd-run here, while the other tests start the installer directly.
  ScopedEnv unit("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  Settings s = MakeSettings();
  s.systemd_run = fake_run;
  ASSERT_TRUE(Updater(s).Update("1", "0", "1", "221", Url("signed.deb"), Md5("signed.deb")));
  auto packages = Folder();
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(
      ReadText(tmp_.Sub("run-args")),
      fmt::format("--no-block --collect --quiet -- {} -i {}\n", script_, packages[0].string()));
  EXPECT_NE(Installed().find("-i " + packages[0].string()), std::string::npos);
}

TEST_F(UpdaterTest, AnInstallerThatCannotStartIsReported) {
  Settings s = MakeSettings();
  // The package itself is good and passes the checks, so the failure can only come from starting
  // the installer.
  s.installer_program = tmp_.Sub("no-such-installer");
  LogCapture log;
  EXPECT_FALSE(Updater(s).Update("1", "0", "1", "221", Url("signed.deb"), Md5("signed.deb")));
  EXPECT_TRUE(log.Has("msg=\"RunInstaller failed for '"));
}

TEST_F(UpdaterTest, WithoutATrustedKeyNothingIsInstalled) {
  Settings s = MakeSettings();
  // An empty key must refuse the package and not mean that any key will do, even though the policy
  // folder still trusts the publisher.
  s.publisher_key.clear();
  auto st = Updater(s).Update("1", "0", "1", "221", Url("signed.deb"), Md5("signed.deb"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().ends_with("refused: no trusted publisher key is configured"));
  // Another vendor's policy on the machine does not make its packages ours.
  ASSERT_TRUE(packages_->stranger.TrustIn(system_root_));
  st = MakeUpdater().Update("1", "0", "1", "221", Url("other.deb"), Md5("other.deb"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(fmt::format("signed by key '{}', not by the trusted "
                                                  "publisher key '{}'",
                                                  packages_->stranger.key_id(),
                                                  packages_->publisher.key_id())),
            std::string::npos)
      << st.error().message();
  EXPECT_EQ(Installed(), "<missing>");
}

// The hardened service unit gives the verifier a read-only system, no home
// and a private /tmp; here even /tmp is read-only (it lies on the read-only
// root), and only the installer folder (in the data folder, writable for the
// service) stays writable.
TEST_F(UpdaterTest, TheVerifierWorksOnAReadOnlySystemWithoutAHome) {
  // Tries the mount namespace first, as it needs privileges that a container or an ordinary user
  // may lack. Skipping keeps that apart from a failing verifier.
  if (RunShell("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace here (unshare -m is not permitted)";
  }
  const std::string wrapper = tmp_.Sub("hardened-verifier");
  // Inside a private mount namespace, $TMPDIR is bound onto itself first, so that it remains a
  // writable mount when the root is remounted read-only. The touch and mkdir probes must fail, or
  // the chain stops and the verifier does not run, so a setup that is not really read-only cannot
  // pass. The "sh" before the last "$@" fills $0, which keeps the first real argument from being
  // lost.
  WriteText(wrapper,
            "#!/bin/sh\n"
            "exec unshare -m /bin/sh -c '\n"
            "  mount --make-rprivate / && mount --bind \"$TMPDIR\" \"$TMPDIR\" &&\n"
            "  mount -o bind,remount,ro / && mount -t tmpfs -o ro tmpfs /root &&\n"
            "  mount -t tmpfs -o ro tmpfs /home &&\n"
            "  ! touch /etc/dz-verifier-probe 2>/dev/null && ! mkdir /root/.gnupg 2>/dev/null &&\n"
            "  HOME=/root GNUPGHOME=/root/.gnupg exec /usr/bin/debsig-verify \"$@\"' sh \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  Settings s = MakeSettings();
  s.verifier_program = wrapper;
  LogCapture log;
  ASSERT_TRUE(Updater(s).Update("1", "0", "1", "221", Url("signed.deb"), Md5("signed.deb")))
      << log.Text();
  ASSERT_TRUE(Eventually([&] { return Installed().ends_with('\n'); }));
  // Checked after a successful run: temporary files of the verifier in the installer folder would
  // be counted beside the package.
  EXPECT_EQ(Folder().size(), 1u) << "the verifier leaves nothing behind";
  // And the refusal still names its reason there.
  auto st = Updater(s).Update("1", "0", "1", "221", Url("changed.deb"), Md5("changed.deb"));
  ASSERT_FALSE(st);
  // The exact reason matters: a verifier failing because of the read-only system would also refuse
  // the package, but not with this text.
  EXPECT_TRUE(st.error().message().ends_with("the package was changed after signing"))
      << st.error().message();
}

}  // namespace
}  // namespace dz::auto_update
