/*
 * Looks at a device from outside its agent, through its files, logs and processes, so a test can
 * compare what was stored, logged and sent. Key recovery goes from the directory's record of the
 * device to random.db, and the hex it yields is the key the sqlcipher helpers take. Those helpers
 * and the status query run their tools through one capture function, which reuses a single output
 * file per device. Cached and received records both come out as sentences, so the set difference
 * at the end can compare them.
 */
#include "tests/fault/fault_device.h"

#include <unistd.h>
#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lib/activity/activity.h"
#include "lib/crypto/encoding.h"
#include "lib/crypto/keys.h"
#include "lib/crypto/protector.h"
#include "lib/db/random_db.h"
#include "lib/logger/rotate.h"
#include "lib/utils/config.h"

namespace dz::fault {
namespace {

// The key chain finds "k2" in the data folder, so the volume is never asked.
class NoVolume : public crypto::ISystemVolumeUuid {
 public:
  Result<std::string> GetSystemVolumeUuid() override { return Fail(Errorf("no volume here")); }
};

// Standard output and error of `argv`, and whether it exited 0.
std::pair<bool, std::string> Capture(const FaultDevice& device, std::vector<std::string> argv,
                                     const std::string& stdin_path) {
  // One fixed name per device, so two captures on the same device must not overlap.
  auto out = device.folder.root() / "capture.out";
  std::filesystem::remove(out);  // the runner appends
  int rc = device.Run(std::move(argv), out, stdin_path);
  return {rc == 0, dz::testing::ReadText(out)};
}

}  // namespace

std::string FaultDevice::VerifierKeyHex() const {
  Json dev = directory.Device(uuid);
  // The object test has to come first. On an object, a missing key reads as null here, which the
  // string test rejects.
  if (!dev.is_object() || !dev["meta_key"].is_string()) {
    ADD_FAILURE() << "no meta key for " << uuid;
    return {};
  }
  utils::ConfigStore config;
  NoVolume volume;
  crypto::Protector master;
  crypto::KeyChain keys(volume, crypto::DefaultKeyChainOptions(config), master);
  // This call fills `master` as a side effect; MasterDecrypt below needs that key, so the order is
  // fixed.
  if (Status st = keys.DecryptMasterKey(dev["meta_key"].get<std::string>()); !st) {
    ADD_FAILURE() << st.error().message();
    return {};
  }
  db::randomDb random;
  if (Status st = random.InitWithPath(folder.Path("random.db")); !st) {
    ADD_FAILURE() << st.error().message();
    return {};
  }
  auto sealed = random.RandomKeyByMaster();
  if (!sealed) {
    ADD_FAILURE() << sealed.error().message();
    return {};
  }
  auto rkey = crypto::MasterDecrypt(
      std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), master);
  if (!rkey) {
    ADD_FAILURE() << rkey.error().message();
    return {};
  }
  auto raw = (*rkey)->raw();
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// The sqlcipher tool found on PATH (the process starter takes a path).
static std::string SqlcipherTool() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  // `<=` lets a trailing empty entry be tried too. With "/a:/b" (size 5) `pos` goes 0, 3, 6 and
  // the loop ends; with "/a:" (size 3) it goes 0, 3, 4, and the empty entry gives a path relative
  // to the working directory.
  for (size_t pos = 0; pos <= dirs.size();) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(pos, end - pos)) / "sqlcipher";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    pos = end + 1;
  }
  // Not probed, so a missing tool only shows when it is run.
  return "/usr/bin/sqlcipher";
}

// Runs `statement` through the sqlcipher tool on `path`: its exit and
// output. PRAGMA key prints an "ok" line of its own.
static std::pair<bool, std::string> RunSqlcipher(const FaultDevice& device, const std::string& path,
                                                 const std::string& key_hex,
                                                 const std::string& statement) {
  std::string script;
  // Must precede any statement that reads the database. In plain quotes sqlcipher takes the hex
  // text as a passphrase and derives the key from it; it is not the raw x'...' form.
  if (!key_hex.empty()) script += "PRAGMA key = '" + key_hex + "';\n";
  script += statement + "\n";
  std::string script_path = (device.folder.root() / "script.sql").string();
  dz::testing::WriteText(script_path, script);
  // With -bail the tool stops at the first error instead of running the rest of the script.
  auto result = Capture(device, {SqlcipherTool(), "-bail", path}, script_path);
  // The script holds the key in clear text, so it goes as soon as the tool has ended.
  std::remove(script_path.c_str());
  return result;
}

// Splits at newlines, drops empty lines and keeps a last line that has no newline: "ok\n\n5" gives
// "ok" and "5".
static std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::string FaultDevice::Sqlcipher(const std::string& relative, const std::string& key_hex,
                                   const std::string& statement) const {
  auto [ok, out] = RunSqlcipher(*this, folder.Path(relative), key_hex, statement);
  auto lines = Lines(out);
  if (!ok || lines.empty()) {
    ADD_FAILURE() << relative << ": " << out;
    return {};
  }
  return lines.back();
}

std::string FaultDevice::IntegrityCheck(const std::string& relative,
                                        const std::string& key_hex) const {
  auto [ok, out] = RunSqlcipher(*this, folder.Path(relative), key_hex, "PRAGMA integrity_check;");
  auto lines = Lines(out);
  // A keyed run prints two "ok" lines and an unkeyed one a single line, so every line is compared
  // rather than a count. The empty test is needed because all_of is true for no lines.
  bool sound =
      ok && !lines.empty() &&
      std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return l == "ok"; });
  return sound ? "ok" : relative + ": " + out;
}

std::vector<std::string> FaultDevice::CachedSentences() const {
  db::activityDb cache;
  std::vector<std::string> out;
  if (Status st = cache.InitWithPath(folder.Path("activity.db")); !st) {
    ADD_FAILURE() << st.error().message();
    return out;
  }
  auto rows = cache.ListActivityCache(1'000'000);
  // Not fatal: the rows that were read are still returned.
  EXPECT_TRUE(rows.status) << rows.status.error().message();
  for (const auto& r : rows.rows) out.push_back(Sentence(r));
  return out;
}

// A failed ASSERT leaves only this function. The calling test goes on unless it checks for a fatal
// failure itself.
void FaultDevice::FillCache(const std::vector<db::ActivityCtx>& records) const {
  db::activityDb cache;
  Status st = cache.InitWithPath(folder.Path("activity.db"));
  ASSERT_TRUE(st) << st.error().message();
  st = cache.InsertActivityCache(records);
  ASSERT_TRUE(st) << st.error().message();
}

std::vector<std::string> FaultDevice::ReceivedSentences() const {
  std::vector<std::string> out;
  // The admin listing keeps the last 10,000 records; the received file has
  // them all.
  std::string text = dz::testing::ReadText(directory.state_dir() / "received" / (uuid + ".jsonl"));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // Parsing without exceptions turns a broken or half-written line into a discarded value, which
    // the object test below skips.
    Json r = Json::parse(text.substr(pos, end - pos), nullptr, false);
    pos = end + 1;
    if (!r.is_object() || r.value("channel", Json()) != "log" || !r["data"].is_array()) continue;
    for (const Json& m : r["data"])
      if (m.is_object()) out.push_back(m.value("event", ""));
  }
  return out;
}

int FaultDevice::AgentPid() const {
  // /proc/<pid>/exe names the resolved file, so the expected path must have its links resolved as
  // well.
  const std::string binary = std::filesystem::weakly_canonical(Binary("main/dedeza-zivodez"));
  // Entries in environ end with a NUL. Including it makes the match exact: a folder "/tmp/d1" does
  // not match an agent running on "/tmp/d10".
  const std::string marker = "PROGRAMDATA=" + folder.root().string() + std::string(1, '\0');
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    // The link cannot be read for a process that has just ended or that belongs to another user;
    // such entries are passed over.
    if (link_ec || exe.string() != binary) continue;
    std::string environ = dz::testing::ReadText(entry.path() / "environ") + std::string(1, '\0');
    if (environ.find(marker) != std::string::npos) return std::stoi(name);
  }
  return -1;
}

// The "!" in the shadow file matches no password, so alice has no usable local one. Her uid 1000
// is the lowest that UID_MIN admits.
void FaultDevice::AddLocalAlice() {
  machine.File("etc/passwd",
               "root:x:0:0:root:/root:/bin/bash\n"
               "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n");
  machine.File("etc/shadow", "root:!:19000:0:99999:7:::\nalice:!:19000:0:99999:7:::\n");
  machine.File("etc/group", "root:x:0:\nsudo:x:27:\nusers:x:100:alice\nalice:x:1000:\n");
  machine.File("etc/login.defs", "UID_MIN\t\t 1000\nUID_MAX\t\t60000\n");
}

std::string FaultDevice::LogWithRotatedCopies() const {
  // Oldest first, so that a rotation while reading can only leave entries
  // out, never give them twice.
  std::string log;
  // If a rotation falls between reading copies 2 and 1, the old copy 1 has moved to 2 and is
  // missed, while copy 1 now holds the former service.log.
  for (int copy = logger::kRotateCopies; copy >= 1; --copy)
    log += dz::testing::ReadText(folder.Path(fmt::format("log/service.log_{}", copy)));
  return log + Log();
}

int FaultDevice::LogCount(const std::string& message) const {
  // The rotated copies too: one logged "user" answer of a large directory is
  // a good part of a file's size limit, so a count of service.log alone
  // drops back at every rotation.
  std::string log = LogWithRotatedCopies();
  // Only entries of their own: the agent's log report quotes earlier lines
  // inside a message, escaped.
  std::string text = "msg=\"" + message + "\"";
  int n = 0;
  // The closing quote in `text` keeps longer messages with the same beginning from counting.
  // `message` is searched for as given, without escaping.
  for (size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; pos += text.size()) ++n;
  return n;
}

bool FaultDevice::AgentReportsConnected() const {
  // The exit status says healthy or degraded (errors in the last hour, which
  // these tests provoke); the connection is the JSON's own answer.
  auto [ok, out] = Capture(*this, {Binary("tools/ctl/dedeza-zivodez-ctl"), "status", "--json"}, {});
  (void)ok;
  // The capture holds standard error too, so any stray text there makes the parse fail and the
  // answer false.
  Json status = Json::parse(out, nullptr, false);
  // Compared as JSON values, so a missing field, a number or the string "true" counts as not
  // connected, without an exception.
  return status.is_object() && status.value("websocket_connected", Json()) == Json(true);
}

db::ActivityCtx SignInRecord(const std::string& user, const std::string& host) {
  db::ActivityCtx r;
  r.Level = 0;
  r.LogTime = db::ZonedTime::Local(std::chrono::system_clock::now());
  r.Actor = user;
  r.Event = "user_login_succeeded";
  r.DisplayArgs = {user, host};
  return r;
}

std::string Sentence(const db::ActivityCtx& record) {
  auto m = activity::ToMessage(record);
  return m ? m->Event : std::string();
}

// Compares as sets: repeats collapse and extras in `got` are ignored. Expected {a, a, b} against
// {b, c} gives {a}, so a lost duplicate does not show.
std::set<std::string> Missing(const std::vector<std::string>& expected,
                              const std::vector<std::string>& got) {
  std::set<std::string> have(got.begin(), got.end());
  std::set<std::string> out;
  for (const std::string& e : expected)
    if (!have.contains(e)) out.insert(e);
  return out;
}

}  // namespace dz::fault
