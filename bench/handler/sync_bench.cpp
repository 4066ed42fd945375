// What applying the directory's user answers costs, on real stores (keyed
// verifier database, random-key database) and the account platform on a
// scratch root with the real shadow tools:
//  - 1,000, 10,000 and 50,000 licensed users, none with a local account,
//    into empty stores;
//  - the same answer again (all known, nothing changed);
//  - 100 users with local accounts, 10 of whom changed their full name;
//  - the two store transactions of each answer alone, the floor the first
//    two are measured against.
// Each size runs five times for at least a second each; the coefficient of
// variation (_cv) tells whether a ratio of two means is worth reading.
//
// Run from a release or RelWithDebInfo build, as root (the shadow tools),
// pinned to one core:
//   taskset -c 1 build/default/bench/handler/sync_bench --benchmark_counters_tabular=true

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "lib/handler/user_sync.h"
#include "lib/user/platform/platform.h"

namespace dz::handler {
namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "dz-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { fs::remove_all(path_); }
  std::string Sub(std::string_view name) const { return (path_ / name).string(); }
  void Write(std::string_view name, const std::string& text) const {
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name) << text;
  }

 private:
  fs::path path_;
};

class NoActivities : public UserActivities {
 public:
  void AddUserSignedOut(std::string_view) override {}
  void AddUserDisabled(std::string_view) override {}
  void AddUserEnabled(std::string_view) override {}
  void AddUserRenamed(std::string_view, std::string_view) override {}
  void AddUserPrivilegeChanged(std::string_view, std::string_view, std::string_view) override {}
};

class NoBroker : public login_manager::ILoginManager {
 public:
  void Done(const UserCtx&, bool) override {}
  Result<UserCtx> Request(std::string_view, Duration) override {
    return Fail(login_manager::ErrLoginRequestTimeout);
  }
};

protocol::UserInfo Info(int i) {
  std::string name = "user" + std::to_string(i);
  return protocol::UserInfo{.UserID = "id-" + std::to_string(i),
                            .Username = name,
                            .DisplayName = name,
                            .HashType = "argon2id",
                            .HashMeta = "m=65536,t=3,p=1",
                            .SrpVerifier = std::string(512, 'a'),
                            .SrpSalt = std::string(32, 'b'),
                            .UserStatus = "Active",
                            .Privilege = "general",
                            .Version = 1,
                            .License = true};
}

std::vector<protocol::UserInfo> Answer(int n) {
  std::vector<protocol::UserInfo> users;
  for (int i = 0; i < n; ++i) users.push_back(Info(i));
  return users;
}

// One engine on fresh stores and a scratch root with `local` accounts
// user0..user<local-1>.
struct Machine {
  explicit Machine(int local) {
    std::string passwd = "root:x:0:0:root:/root:/bin/bash\n", shadow = "root:*:19000::::::\n";
    std::string users_members;
    for (int i = 0; i < local; ++i) {
      std::string name = "user" + std::to_string(i);
      passwd += name + ":x:" + std::to_string(2000 + i) + ":100:" + name + ":/home/" + name +
                ":/bin/bash\n";
      shadow += name + ":!:19000:0:99999:7:::\n";
      users_members += (i ? "," : "") + name;
    }
    scratch.Write("root/etc/passwd", passwd);
    scratch.Write("root/etc/shadow", shadow);
    scratch.Write("root/etc/group", "root:x:0:\nsudo:x:27:\nusers:x:100:" + users_members + "\n");
    scratch.Write("root/etc/login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
    std::string key_bytes(32, '\x5a');
    (void)key.Set(key_bytes);
    (void)verifier.InitWithPath(key, scratch.Sub("verifier.db"));
    (void)random.InitWithPath(scratch.Sub("random.db"));
    platform = user::platform::NewUserPlatform({.system_root = scratch.Sub("root")});
    sync = std::make_unique<UserSync>(
        UserSync::Deps{.users = *platform,
                       .verifier = verifier,
                       .random = random,
                       .broker = broker,
                       .activities = activities,
                       .lock = lock,
                       .ctx = Context::Background(),
                       .send = [](std::string_view, const OrderedJson&) { return Ok(); }});
  }

  void Apply(const std::vector<protocol::UserInfo>& users) {
    sync->syncUsers(verifier.ListUsers().rows, {}, {}, users, "ID");
  }

  Scratch scratch;
  utils::ConfigStore config{
      [this](std::string_view name) -> Result<std::string> { return scratch.Sub(name); }};
  crypto::Protector key;
  db::verifierDb verifier{
      config, db::FileProtectionOps{.add_cert = [](auto&, auto&) { return Ok(); },
                                    .apply_acl = [](auto&, auto, auto, auto) { return Ok(); }}};
  db::randomDb random;
  NoActivities activities;
  NoBroker broker;
  utils::SystemLock lock = utils::SystemLock::AtPath(scratch.Sub("lock"));
  std::unique_ptr<user::UserInterface> platform;
  std::unique_ptr<UserSync> sync;
};

void AnswerSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
  b->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
}

void BM_NewUsersWithoutAccounts(benchmark::State& state) {
  auto answer = Answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto machine = std::make_unique<Machine>(0);
    state.ResumeTiming();
    machine->Apply(answer);
    state.PauseTiming();
    machine.reset();
    state.ResumeTiming();
  }
  state.counters["users"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_NewUsersWithoutAccounts)->Apply(AnswerSizes);

void BM_SameAnswerAgain(benchmark::State& state) {
  auto answer = Answer(static_cast<int>(state.range(0)));
  Machine machine(0);
  machine.Apply(answer);
  for (auto _ : state) machine.Apply(answer);
}
BENCHMARK(BM_SameAnswerAgain)->Apply(AnswerSizes);

void BM_LocalAccountsSomeChanged(benchmark::State& state) {
  auto answer = Answer(100);
  Machine machine(100);
  machine.Apply(answer);
  int round = 0;
  for (auto _ : state) {
    ++round;
    for (int i = 0; i < 10; ++i) answer[i * 10].DisplayName = "Changed " + std::to_string(round);
    machine.Apply(answer);
  }
}
BENCHMARK(BM_LocalAccountsSomeChanged)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StoreTransactionsOnly(benchmark::State& state) {
  auto answer = Answer(static_cast<int>(state.range(0)));
  std::vector<UserCtx> rows;
  std::vector<db::RandomDbUserCtx> random_rows;
  for (const auto& info : answer) {
    rows.push_back(user_context::FromUserInfo(info));
    random_rows.push_back({.UserID = info.UserID, .Username = info.Username, .PwDirty = true});
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto machine = std::make_unique<Machine>(0);
    state.ResumeTiming();
    (void)machine->random.Apply({}, random_rows);
    (void)machine->verifier.Apply({}, rows);
    state.PauseTiming();
    machine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreTransactionsOnly)->Apply(AnswerSizes);

}  // namespace
}  // namespace dz::handler

BENCHMARK_MAIN();
