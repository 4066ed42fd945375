// signin-client: the reference sign-in component on the command line.
//
//   signin-client [--socket PATH] auth USER                 password on stdin
//   signin-client [--socket PATH] get-random-key USER       password on stdin
//   signin-client [--socket PATH] check-websocket-connected
//   signin-client [--socket PATH] check-master-key
//   signin-client [--socket PATH] set-connected true|false
//   signin-client [--socket PATH] check-login PROCESS_ID
//   signin-client [--socket PATH] add-activity LEVEL LOG_TIME_MS ACTOR EVENT [ARG...]
//
// Prints the outcome and the error code; exits 0 only on success. The
// password is read from standard input (one line), never from the command
// line, where other users could see it. The random key itself is not printed:
// only its length, since a terminal or a log is no place for it.

#include <cstdio>
#include <iostream>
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

int Usage() {
  std::fprintf(stderr,
               "usage: signin-client [--socket PATH] COMMAND [ARGS]\n"
               "  auth USER                  (password on standard input)\n"
               "  get-random-key USER        (password on standard input)\n"
               "  check-websocket-connected\n"
               "  check-master-key\n"
               "  set-connected true|false\n"
               "  check-login PROCESS_ID\n"
               "  add-activity LEVEL LOG_TIME_MS ACTOR EVENT [DISPLAY_ARG...]\n");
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

int Run(Client& client, const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  if (cmd == "auth" && args.size() == 2) return Authenticate(client, args[1]);
  if (cmd == "get-random-key" && args.size() == 2) {
    if (int rc = Authenticate(client, args[1]); rc != 0) return rc;
    auto outcome = client.GetRandomKey(args[1]);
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
  if (cmd == "check-websocket-connected" && args.size() == 1) {
    return ReportReady("check_websocket_connected", client.CheckWebsocketConnected());
  }
  if (cmd == "check-master-key" && args.size() == 1) {
    return ReportReady("check_master_key", client.CheckMasterKey());
  }
  if (cmd == "set-connected" && args.size() == 2 && (args[1] == "true" || args[1] == "false")) {
    return Report("set_connected", client.SetConnected(args[1] == "true"));
  }
  if (cmd == "check-login" && args.size() == 2) {
    auto pid = dz::ParseDecimal(args[1]);
    if (!pid || *pid < 0) return Usage();
    return Report("check_login", client.CheckLogin(static_cast<uint64_t>(*pid)));
  }
  if (cmd == "add-activity" && args.size() >= 5) {
    auto level = dz::ParseDecimal(args[1]);
    auto log_time = dz::ParseDecimal(args[2]);
    if (!level || !log_time) return Usage();
    dz::signin::Activity a{static_cast<int>(*level), *log_time, args[3], args[4],
                           std::vector<std::string>(args.begin() + 5, args.end())};
    return Report("add_activity", client.AddActivity(a));
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socket = dz::ipc::SocketPath();
  if (args.size() >= 2 && args[0] == "--socket") {
    socket = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  auto client = Client::Connect(socket);
  if (!client) {
    std::printf("connect: error: %s\n", client.error().message().c_str());
    return 1;
  }
  return Run(**client, args);
}
