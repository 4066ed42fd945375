// The command lines of every program, tried as a new operator would: help
// answers on standard output and exits 0 without doing anything, a usage
// error names what was wrong and prints the usage on standard error and
// exits 2, and the terminal of
// `ctl provision` shows the command's answer, not the libraries' info lines.
#include <unistd.h>

#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/json.h"
#include "tests/support/fake_root.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::tools {
namespace {

using namespace std::chrono_literals;
using dz::testing::BinaryDir;
using dz::testing::FakeRoot;
using dz::testing::ReadText;
using dz::testing::ScratchDataFolder;
using dz::testing::Subprocess;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

struct Outcome {
  // Stays -1 when Wait gives no status within its 60 seconds. A real exit status is 0 to 255, so
  // no expected value in the table can match a program that hung.
  int rc = -1;
  std::string out, err;
};

// Gives each test a pretend machine and a scratch data folder of its own. The runs within one test
// share that folder, so a test can provision first and then ask for the status.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.VirtualMachine("0f1e2d3c4b5a69788796a5b4c3d2e1f0", "SERIAL-1"); }

  // Runs a built program with its standard output and error kept apart, in
  // scratch places only: nothing listens on the socket it would dial.
  // `as_user` runs it as that user id (and group) instead of the test's own.
  Outcome Start(const std::string& program, std::vector<std::string> args,
                std::optional<int> as_user = std::nullopt) {
    const auto dir = folder_.root();
    const std::string tag = std::to_string(++runs_);
    const auto out = dir / ("run" + tag + ".out"), err = dir / ("run" + tag + ".err");
    // The shell is here to split the two streams. The word after the script becomes $0, the
    // program, and the rest becomes $@, quoted so that an argument such as "not a domain at all"
    // stays one argument. exec replaces the shell, so the status that Wait returns is the
    // program's own.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "exec $DZ_AS \"$0\" \"$@\" >\"$DZ_OUT\" 2>\"$DZ_ERR\"",
                                  (BinaryDir() / program).string()};
    // With as_user 65534 this gives "setpriv --reuid=65534 --regid=65534 --clear-groups". The
    // script leaves $DZ_AS unquoted so that this splits into words, and so that an empty value
    // vanishes instead of becoming an empty command name. The shell opens both output files before
    // setpriv changes the user, so the other user needs no write access to them.
    const std::string as =
        as_user ? fmt::format("setpriv --reuid={0} --regid={0} --clear-groups", *as_user) : "";
    argv.insert(argv.end(), args.begin(), args.end());
    Subprocess p(argv, {{"PROGRAMDATA", dir.string()},
                        {"DZ_SYSTEM_ROOT", machine_.root()},
                        {"DZ_SOCKET_PATH", (dir / "nobody-listens.sock").string()},
                        {"DZ_OUT", out.string()},
                        {"DZ_ERR", err.string()},
                        {"DZ_AS", as}});
    Outcome r;
    r.rc = p.Wait(60s).value_or(-1);
    r.out = ReadText(out);
    r.err = ReadText(err);
    return r;
  }

  FakeRoot machine_;
  ScratchDataFolder folder_;
  int runs_ = 0;
};

constexpr char kSignin[] = "tools/signin_client/signin-client";
constexpr char kCtl[] = "tools/ctl/dedeza-zivodez-ctl";
constexpr char kEmulator[] = "tools/directory_emulator/directory-emulator";
constexpr char kAgent[] = "main/dedeza-zivodez";

TEST_F(CommandLineTest, HelpAnswersAndUsageErrorsExitTwo) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int rc;            // 0: the usage on standard output; 2: on standard error
    std::string what;  // for a usage error: the words that name what was wrong
  } cases[] = {
      {kSignin, {"--help"}, 0, ""},
      {kSignin, {"-h"}, 0, ""},
      {kSignin, {"--socket", "/nowhere.sock", "--help"}, 0, ""},
      {kSignin, {"auth", "--help"}, 0, ""},
      {kSignin, {}, 2, "signin-client: no command"},
      {kSignin, {"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {kSignin, {"auth"}, 2, "auth needs USER"},
      {kSignin, {"auth", "alice", "extra"}, 2, "auth takes USER only"},
      {kSignin, {"check-login", "not-a-number"}, 2, "\"not-a-number\" is not a process id"},
      {kSignin, {"set-connected", "maybe"}, 2, "set-connected takes true or false"},
      {kSignin, {"add-activity", "x", "1", "a", "e"}, 2, "LEVEL \"x\" is not a number"},
      {kSignin, {"--socket"}, 2, "--socket needs a PATH"},
      {kSignin, {"--verbose", "check-master-key"}, 2, "unknown option \"--verbose\""},
      {kCtl, {"--help"}, 0, ""},
      {kCtl, {"-h"}, 0, ""},
      {kCtl, {"status", "--help"}, 0, ""},
      {kCtl, {}, 2, "dedeza-zivodez-ctl: no command"},
      {kCtl, {"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {kCtl, {"provison", "--tenant", "acme"}, 2, "unknown command \"provison\""},
      {kCtl, {"provision"}, 2, "provision: --tenant is missing"},
      {kCtl, {"provision", "--tenant"}, 2, "provision: --tenant needs a value"},
      {kCtl, {"provision", "--tenant", "acme"}, 2, "provision: --domain is missing"},
      {kCtl, {"provision", "--tenant", "acme", "--bogus"}, 2, "unknown option \"--bogus\""},
      {kCtl,
       {"provision", "--tenant", "acme", "--domain", "not a domain at all"},
       2,
       "--domain \"not a domain at all\" is not HOST[:PORT]"},
      {kCtl,
       {"provision", "--tenant", "acme", "--domain", "dir.test:70000"},
       2,
       "the port is not 1 to 65535"},
      {kCtl, {"provision", "--tenant", "acme", "--domain", "dir.test:"}, 2, "an empty port"},
      {kCtl, {"provision", "--tenant", "acme", "--domain", "[::1"}, 2, "no \"]\""},
      {kCtl, {"provision", "--tenant", "acme", "--domain", "-x.test"}, 2, "starts or ends"},
      {kCtl, {"status", "--user"}, 2, "status: --user needs a value"},
      {kCtl, {"status", "--verbose"}, 2, "status: unknown option \"--verbose\""},
      {kCtl, {"install", "--help"}, 0, ""},
      {kCtl, {"install", "--binary"}, 2, "install: --binary needs a value"},
      {kCtl, {"uninstall", "--binary", "x"}, 2, "uninstall: unknown option \"--binary\""},
      {kEmulator, {"--help"}, 0, ""},
      {kEmulator, {"-h"}, 0, ""},
      {kEmulator, {}, 2, ""},
      {kEmulator, {"--state"}, 2, ""},
      {kEmulator, {"--state", "s", "--listen", "127.0.0.1:0", "--admin", "nowhere"}, 2, ""},
      {kEmulator, {"--bogus", "x"}, 2, ""},
      {kAgent, {"--help"}, 0, ""},
      {kAgent, {"-h"}, 0, ""},
      {kAgent, {"--foreground"}, 2, ""},
      {kAgent, {"-h", "extra"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::string what = c.program;
    for (const std::string& arg : c.args) what += " " + arg;
    Outcome r = Start(c.program, c.args);
    EXPECT_EQ(r.rc, c.rc) << what << "\nout: " << r.out << "\nerr: " << r.err;
    // A row with status 0 expects the usage in r.out and nothing in r.err; a row with status 2
    // expects the reverse. One pair of checks thus covers both directions, and a usage printed on
    // both streams fails.
    const std::string& usage = c.rc == 0 ? r.out : r.err;
    const std::string& other = c.rc == 0 ? r.err : r.out;
    EXPECT_THAT(usage, HasSubstr("usage:")) << what;
    // The emulator's and the agent's usage errors leave what empty: those rows pin the exit status
    // and the stream, not the wording.
    if (!c.what.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.what)) << what;
    }
    EXPECT_THAT(other, IsEmpty()) << what;
    // Nothing was done: no socket dialled, no data folder written.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("connect: error"))) << what;
    // The rows share the folder, so a file written by one row also fails the rows after it; the
    // first failure names the row that wrote it.
    EXPECT_FALSE(std::filesystem::exists(folder_.Path("device_status"))) << what;
  }
}

TEST_F(CommandLineTest, CtlVersionIsTheAgentsWholeVersion) {
  Outcome r = Start(kCtl, {"--version"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "dedeza-zivodez-ctl 1.0.0-00220\n");
  EXPECT_THAT(r.err, IsEmpty());
}

TEST_F(CommandLineTest, ProvisionShowsItsAnswerNotTheLibrariesInfoLines) {
  Outcome r = Start(kCtl, {"provision", "--tenant", "acme", "--domain", "dir.test:8443"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("provisioned ")) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("level="))) << "standard output is the command's own";
  EXPECT_THAT(r.err, Not(HasSubstr("level=info"))) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("level=debug"))) << r.err;
}

TEST_F(CommandLineTest, ServiceRegistrationIsLeftToThePackagesUnit) {
  // Both words are known commands, as the table above shows with install --help. Run bare they
  // exit 2 like a usage error, but what counts here is that the message points to the systemd
  // unit.
  for (const char* command : {"install", "uninstall"}) {
    Outcome r = Start(kCtl, {command});
    EXPECT_EQ(r.rc, 2) << command << "\nout: " << r.out << "\nerr: " << r.err;
    EXPECT_THAT(r.err, HasSubstr("systemd unit")) << command;
    EXPECT_THAT(r.out, IsEmpty()) << command;
  }
}

TEST_F(CommandLineTest, StatusJsonIsTheWholeStandardOutput) {
  ASSERT_EQ(Start(kCtl, {"provision", "--tenant", "acme", "--domain", "dir.test:8443"}).rc, 0);
  Outcome r = Start(kCtl, {"status", "--json", "--user", "alice"});
  ASSERT_EQ(r.rc, 1) << r.out << r.err;  // degraded: the agent does not run
  // With exceptions off, a failed parse gives a discarded value, which is no object. Any text
  // before or after the JSON makes the parse fail, so this line is what proves that nothing else
  // was printed.
  Json status = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(status.is_object()) << r.out;
  EXPECT_EQ(status["agent_running"], false);
  EXPECT_THAT(status["user"].value("note", ""), HasSubstr("no verifier database")) << r.out;
}

// The data folder and the sign-in socket are root's: another user gets a
// plain answer and exit status 4, before anything is read or written.
TEST_F(CommandLineTest, CtlRunByAnotherUserSaysItNeedsRoot) {
  // Changing to another user id takes root's rights, so under an ordinary account setpriv itself
  // would fail and its status would hide ctl's.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run ctl as another user";
  // Root provisions first, so that device_status holds text that the refused runs below could
  // change.
  ASSERT_EQ(Start(kCtl, {"provision", "--tenant", "acme", "--domain", "localhost:1"}).rc, 0);
  constexpr int kNobody = 65534;
  // The first element spells out its type because nested braces alone give the loop no element
  // type to deduce; the others convert to it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"},
        {"status", "--json"},
        {"status", "--user", "alice"},
        {"provision", "--tenant", "acme", "--domain", "localhost:1"}}) {
    SCOPED_TRACE(args[0]);
    const std::string before = ReadText(folder_.Path("device_status"));
    Outcome r = Start(kCtl, args, kNobody);
    EXPECT_EQ(r.rc, 4) << r.out << r.err;
    // For the arguments status --json the whole of standard error must start "dedeza-zivodez-ctl
    // status: needs root" and end with the newline: the command is named, its options are not.
    EXPECT_EQ(r.err, fmt::format("dedeza-zivodez-ctl {}: needs root (the data folder and the "
                                 "sign-in socket are root's)\n",
                                 args[0]));
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_EQ(ReadText(folder_.Path("device_status")), before);
  }
  // Root itself is served.
  EXPECT_NE(Start(kCtl, {"status"}).rc, 4);
}

}  // namespace
}  // namespace dz::tools
