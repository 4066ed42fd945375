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
// Prints the outcome and the error code; exits 0 only on success, 2 on a
// usage error (checked before the socket is dialled). The
// password is read from standard input (one line), never from the command
// line, where other users could see it. The random key itself is not printed:
// only its length, since a terminal or a log is no place for it.

#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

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

// A usage error: the text on standard error, exit status 2.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

std::string ReadPassword() {
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

int Report(const char* what, const dz::Result<Outcome>& outcome) {
  if (!outcome) {
    std::printf("%s: error: %s\n", what, outcome.error().message().c_str());
    return 1;
  }
  if (!outcome->success) {
    std::printf("%s: failed, code %d: %s\n", what, outcome->code, outcome->reason.c_str());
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

// The agent's view of one user, as the operator query answers it.
int PrintUserStatus(Client& client, const std::string& user) {
  auto outcome = client.GetUserStatus(user);
  int rc = Report("get_user_status", outcome);
  if (rc == 0) std::printf("%s\n", outcome->data.dump().c_str());
  return rc;
}

// One command of the command line, checked before anything is dialled: a
// usage error never reaches the socket.
using Command = std::function<int(Client&)>;

std::optional<Command> Parse(const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  const size_t n = args.size();
  if (cmd == "auth" && n == 2) {
    return [user = args[1]](Client& c) { return Authenticate(c, user); };
  }
  if (cmd == "get-random-key" && n == 2) {
    return [user = args[1]](Client& c) { return GetRandomKey(c, user); };
  }
  if (cmd == "check-websocket-connected" && n == 1) {
    return [](Client& c) {
      return ReportReady("check_websocket_connected", c.CheckWebsocketConnected());
    };
  }
  if (cmd == "check-master-key" && n == 1) {
    return [](Client& c) { return ReportReady("check_master_key", c.CheckMasterKey()); };
  }
  if (cmd == "set-connected" && n == 2 && (args[1] == "true" || args[1] == "false")) {
    return
        [on = args[1] == "true"](Client& c) { return Report("set_connected", c.SetConnected(on)); };
  }
  if (cmd == "check-login" && n == 2) {
    auto pid = dz::ParseDecimal(args[1]);
    if (!pid || *pid < 0) return std::nullopt;
    return [pid = static_cast<uint64_t>(*pid)](Client& c) {
      return Report("check_login", c.CheckLogin(pid));
    };
  }
  if (cmd == "add-activity" && n >= 5) {
    auto level = dz::ParseDecimal(args[1]);
    auto log_time = dz::ParseDecimal(args[2]);
    if (!level || !log_time) return std::nullopt;
    dz::signin::Activity a{static_cast<int>(*level), *log_time, args[3], args[4],
                           std::vector<std::string>(args.begin() + 5, args.end())};
    return [a = std::move(a)](Client& c) { return Report("add_activity", c.AddActivity(a)); };
  }
  if (cmd == "user-status" && n == 2) {
    return [user = args[1]](Client& c) { return PrintUserStatus(c, user); };
  }
  return std::nullopt;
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
    if (args[0] != "--socket" || args.size() < 2) return Usage();
    socket = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  if (args.size() >= 2 && IsHelp(args[1])) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto command = Parse(args);
  if (!command) return Usage();
  auto client = Client::Connect(socket);
  if (!client) {
    std::printf("connect: error: %s\n", client.error().message().c_str());
    return 1;
  }
  return (*command)(**client);
}
