// signin-client: the reference sign-in component on the command line.
//
//   signin-client [--socket PATH] auth USER                 password on stdin
//   signin-client [--socket PATH] get-random-key USER       password on stdin
//   signin-client [--socket PATH] check-websocket-connected
//   signin-client [--socket PATH] check-master-key
//   signin-client [--socket PATH] set-connected true|false
//   signin-client [--socket PATH] check-login PROCESS_ID
//   signin-client [--socket PATH] add-activity LEVEL LOG_TIME_MS ACTOR EVENT [ARG...]
//   signin-client [--socket PATH] user-status USER
//   signin-client --help
//
// Prints the outcome, the error code and its meaning in words; exits 0 only
// on success, 2 on a usage error (checked before the socket is dialled, and
// named). The
// password is read from standard input (one line), never from the command
// line, where other users could see it. The random key itself is not printed:
// only its length, since a terminal or a log is no place for it.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/base/decimal.h"
#include "lib/crypto/encoding.h"
#include "lib/crypto/wipe.h"
#include "lib/ipc/socket.h"
#include "tools/signin_client/client.h"

namespace {

using dz::signin::Client;
using dz::signin::Outcome;

constexpr char kUsage[] =
    "usage: signin-client [--socket PATH] COMMAND [ARGS]\n"
    "  auth USER                  (password on standard input)\n"
    "  get-random-key USER        (password on standard input)\n"
    "  check-websocket-connected\n"
    "  check-master-key\n"
    "  set-connected true|false\n"
    "  check-login PROCESS_ID\n"
    "  add-activity LEVEL LOG_TIME_MS ACTOR EVENT [DISPLAY_ARG...]\n"
    "  user-status USER\n"
    "  -h, --help                 this text\n";

// A usage error: what was wrong and the usage on standard error, exit 2.
int Usage(const std::string& what) {
  std::fprintf(stderr, "signin-client: %s\n", what.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

std::string ReadPassword() {
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// The agent's code and reason, and what they mean for the person signing in.
std::string Failure(const Outcome& outcome) {
  std::string words = dz::signin::ReasonInWords(outcome.code, outcome.reason);
  return fmt::format("code {}: {}{}", outcome.code, outcome.reason,
                     words.empty() ? "" : " (" + words + ")");
}

int Report(const char* what, const dz::Result<Outcome>& outcome) {
  if (!outcome) {
    std::printf("%s: error: %s\n", what, outcome.error().message().c_str());
    return 1;
  }
  if (!outcome->success) {
    std::printf("%s: failed, %s\n", what, Failure(*outcome).c_str());
    return 1;
  }
  std::printf("%s: success, code 0\n", what);
  return 0;
}

int ReportReady(const char* what, const dz::Result<Outcome>& outcome) {
  int rc = Report(what, outcome);
  if (rc == 0) {
    bool ready = false;
    dz::JsonReader(outcome->data).Field("ready", ready);
    std::printf("ready: %s\n", ready ? "true" : "false");
  }
  return rc;
}

int Authenticate(Client& client, const std::string& user) {
  std::string password = ReadPassword();
  auto outcome = client.Auth(user, password);
  dz::crypto::Wipe(password);
  return Report("auth", outcome);
}

int GetRandomKey(Client& client, const std::string& user) {
  if (int rc = Authenticate(client, user); rc != 0) return rc;
  auto outcome = client.GetRandomKey(user);
  int rc = Report("get_random_key", outcome);
  if (rc == 0) {
    std::string key;
    dz::JsonReader(outcome->data).Field("key", key);
    auto raw = dz::crypto::Base64Decode(key);
    std::printf("key: %zu bytes\n", raw ? raw->size() : size_t{0});
    dz::crypto::Wipe(key);
    if (raw) dz::crypto::Wipe(*raw);
  }
  return rc;
}

// The agent's view of one user, as the operator query answers it: the JSON
// alone on standard output, a failure on standard error.
int PrintUserStatus(Client& client, const std::string& user) {
  auto outcome = client.GetUserStatus(user);
  if (!outcome) {
    std::fprintf(stderr, "get_user_status: error: %s\n", outcome.error().message().c_str());
    return 1;
  }
  if (!outcome->success) {
    std::fprintf(stderr, "get_user_status: failed, %s\n", Failure(*outcome).c_str());
    return 1;
  }
  std::printf("%s\n", outcome->data.dump().c_str());
  return 0;
}

// One command of the command line, checked before anything is dialled: a
// usage error never reaches the socket.
using Command = std::function<int(Client&)>;

// The command, or what is wrong with the command line.
struct Parsed {
  Command command;
  std::string problem;
};

Parsed Problem(std::string text) { return Parsed{nullptr, std::move(text)}; }

// "auth needs USER", "auth takes USER only".
Parsed Arity(const std::string& cmd, size_t n, size_t want, const char* names) {
  return Problem(fmt::format("{} {} {}", cmd, n < want ? "needs" : "takes", names) +
                 (n < want ? "" : " only"));
}

Parsed Parse(const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  const size_t n = args.size();
  if (cmd == "auth" || cmd == "get-random-key" || cmd == "user-status") {
    if (n != 2) return Arity(cmd, n, 2, "USER");
    if (cmd == "auth") return {[user = args[1]](Client& c) { return Authenticate(c, user); }, {}};
    if (cmd == "user-status") {
      return {[user = args[1]](Client& c) { return PrintUserStatus(c, user); }, {}};
    }
    return {[user = args[1]](Client& c) { return GetRandomKey(c, user); }, {}};
  }
  if (cmd == "check-websocket-connected" || cmd == "check-master-key") {
    if (n != 1) return Problem(cmd + " takes no argument");
    if (cmd == "check-master-key") {
      return {[](Client& c) { return ReportReady("check_master_key", c.CheckMasterKey()); }, {}};
    }
    return {[](Client& c) {
              return ReportReady("check_websocket_connected", c.CheckWebsocketConnected());
            },
            {}};
  }
  if (cmd == "set-connected") {
    if (n != 2 || (args[1] != "true" && args[1] != "false")) {
      return Problem("set-connected takes true or false");
    }
    return {
        [on = args[1] == "true"](Client& c) { return Report("set_connected", c.SetConnected(on)); },
        {}};
  }
  if (cmd == "check-login") {
    if (n != 2) return Arity(cmd, n, 2, "PROCESS_ID");
    auto pid = dz::ParseDecimal(args[1]);
    if (!pid || *pid < 0) {
      return Problem(fmt::format("check-login: \"{}\" is not a process id", args[1]));
    }
    return {[pid = static_cast<uint64_t>(*pid)](Client& c) {
              return Report("check_login", c.CheckLogin(pid));
            },
            {}};
  }
  if (cmd == "add-activity") {
    if (n < 5) return Problem("add-activity needs LEVEL LOG_TIME_MS ACTOR EVENT");
    auto level = dz::ParseDecimal(args[1]);
    if (!level || *level < INT32_MIN || *level > INT32_MAX) {
      return Problem(fmt::format("add-activity: LEVEL \"{}\" is not a number", args[1]));
    }
    auto log_time = dz::ParseDecimal(args[2]);
    if (!log_time) {
      return Problem(fmt::format("add-activity: LOG_TIME_MS \"{}\" is not a number", args[2]));
    }
    dz::signin::Activity a{static_cast<int>(*level), *log_time, args[3], args[4],
                           std::vector<std::string>(args.begin() + 5, args.end())};
    return {[a = std::move(a)](Client& c) { return Report("add_activity", c.AddActivity(a)); }, {}};
  }
  return Problem(fmt::format("unknown command \"{}\"", cmd));
}

bool IsHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socket = dz::ipc::SocketPath();
  // Options come before the command; help is also understood right after it.
  while (!args.empty() && args[0].starts_with("-")) {
    if (IsHelp(args[0])) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (args[0] != "--socket") return Usage(fmt::format("unknown option \"{}\"", args[0]));
    if (args.size() < 2) return Usage("--socket needs a PATH");
    socket = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage("no command");
  if (args.size() >= 2 && IsHelp(args[1])) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Parsed parsed = Parse(args);
  if (!parsed.command) return Usage(parsed.problem);
  auto client = Client::Connect(socket);
  if (!client) {
    std::printf("connect: error: %s\n", client.error().message().c_str());
    return 1;
  }
  return parsed.command(**client);
}
