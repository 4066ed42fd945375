/*
 * Collects what can be learned about the device and its agent, judges its health, and prints the
 * result as text or JSON. Collect fills one Report from the data folder's files and, when the
 * sign-in socket answers, from the running agent. Judge turns that Report into an exit code with
 * reasons, and one of the two printers shows both. A fact that cannot be obtained does not stop
 * the run: it stays unset and is shown as unknown, null or left out. The agent's recorded start
 * has to be read before the log, because it decides which error lines count.
 */
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/file.h"
#include "lib/base/json.h"
#include "lib/base/path.h"
#include "lib/base/time.h"
#include "lib/db/sql.h"
#include "lib/ipc/socket.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/instance_lock.h"
#include "lib/utils/private_folder.h"
#include "lib/utils/version.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/exit_codes.h"
#include "tools/ctl/status_words.h"
#include "tools/signin_client/client.h"

namespace dz::ctl {
namespace {

// Each name is both a file in the data folder, whose whole content is the value, and the label
// printed for it. Key looks up "tenant" and "domain" by these same names, so renaming one here
// empties its JSON field.
constexpr const char* kKeys[] = {"tenant",           "domain",         "report_status_period",
                                 "2way_sync_period", "login_timeout",  "file_protection",
                                 "agent_version",    "config_version", "verifierdb_version"};
// Listed by size or as absent, unlike kKeys, so this list puts no file content such as that of
// private.key into the output.
constexpr const char* kFiles[] = {"device_signature", "private.key", "k2",
                                  "data/verifier.db", "random.db",   "activity.db",
                                  "quit_manager"};
// ReadLog keeps this many of the newest error lines; older ones fall out at the front.
constexpr size_t kLastErrors = 5;
// Errors younger than this make the device "degraded".
constexpr auto kRecentErrors = std::chrono::hours(1);
// The cloud supervisor's line for a session that came up.
constexpr std::string_view kSessionStarted = "success\" func=";
// A log line marks the start of a session only when it contains both this text and
// kSessionStarted.
constexpr std::string_view kConnectLine = "msg=\"connect to server '";

// Everything the status view says; unknown facts stay empty.
struct Report {
  // Empty when the data folder could not be determined.
  std::string data_folder;
  bool provisioned = false;
  // The content of the device_status file, or "not provisioned" when it could not be read.
  std::string device_status;
  std::vector<std::pair<std::string, std::string>> keys;
  std::vector<std::pair<std::string, std::string>> files;
  bool agent_running = false;        // the sign-in socket answers
  std::optional<int64_t> agent_pid;  // an agent holds the data folder
  // Unset when the agent was not reached or did not answer the check with success, which is
  // different from a known false.
  std::optional<bool> connected;
  std::optional<bool> master_key;
  std::string last_session_start;
  std::optional<int64_t> pending_activities;
  // Runs parallel to last_error_times: entry i of both describes the same log line, oldest first.
  // Add and remove in both together.
  std::vector<std::string> last_errors;
  std::vector<std::optional<WallTime>> last_error_times;
  // What the agent recorded of its run (agent_state.json).
  std::optional<WallTime> agent_started;
  std::string agent_version;
  std::optional<WallTime> dial_time;
  std::string dial_address;
  std::optional<bool> dial_ok;
  std::string dial_result;
  std::optional<WallTime> connected_since;
  // --user
  std::string user;
  // Unset means that nobody could tell; false means that there is no row to sign in against.
  std::optional<bool> verifier_row;
  std::string user_status;
  std::optional<int64_t> user_version;
  std::string synced_at;  // empty: not since the agent started, or unknown
  std::optional<bool> account_exists;
  std::optional<bool> account_enabled;
  std::string user_note;
};

// Uses the error_code form of file_size, so a missing file does not throw; whatever makes the size
// unobtainable reads as "absent".
std::string Describe(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? "absent" : std::to_string(size) + " bytes";
}

// Splits at '\n' and drops one '\r' before it, so logs with Windows line ends read the same. Empty
// lines inside are kept, but a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then moves past the size
    // and ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The value of time="..." at the start of a log line.
std::string LineTime(const std::string& line) {
  constexpr std::string_view kTime = "time=\"";
  if (!line.starts_with(kTime)) return {};
  // The search starts behind the opening quote. In time="T1" level=error the prefix is 6
  // characters long, the closing quote is at 8, and the two characters from 6 on, T1, are
  // returned.
  size_t end = line.find('"', kTime.size());
  return end == std::string::npos ? std::string() : line.substr(kTime.size(), end - kTime.size());
}

// The level word right after a line's time: only the line's own, never one
// quoted in its message (the log report quotes earlier lines whole).
std::string_view LineLevel(std::string_view line) {
  constexpr std::string_view kLevel = "level=";
  // The 6 is the length of time=" and has to change with that prefix. For time="T1" level=error
  // msg="x" the closing quote is at 8, the rest begins with a space and level=, and the word up to
  // the next space is error.
  size_t time_end = line.starts_with("time=\"") ? line.find('"', 6) : std::string_view::npos;
  if (time_end == std::string_view::npos) return {};
  std::string_view rest = line.substr(time_end + 1);
  if (!rest.starts_with(" ") || !rest.substr(1).starts_with(kLevel)) return {};
  rest = rest.substr(1 + kLevel.size());
  // When the level is the last thing on the line, find returns npos and substr takes all that is
  // left.
  return rest.substr(0, rest.find(' '));
}

// The last error-level lines of service.log since the agent's start (all of
// them when the start is not known) and the time of the last session that
// came up.
void ReadLog(const std::filesystem::path& log, Report& report) {
  // An unreadable log leaves the report as it was, which later prints as no errors and a last
  // session of "never".
  auto text = ReadFileToString(PathToUtf8(log));
  if (!text) return;
  for (auto& line : Lines(*text)) {
    // Tested before the level and start-time filters, so a session from an earlier run of the
    // agent counts too. Each match overwrites the one before, which leaves the last in the file.
    if (line.find(kConnectLine) != std::string::npos &&
        line.find(kSessionStarted) != std::string::npos) {
      report.last_session_start = LineTime(line);
    }
    const std::string_view level = LineLevel(line);
    if (level != "error" && level != "fatal" && level != "panic") continue;
    const std::optional<WallTime> when = ParseRfc3339(LineTime(line));
    // With a known start, a line whose time cannot be parsed is dropped along with the older ones,
    // since it cannot be placed in this run. With no known start it is kept, and its time stays
    // unset.
    if (report.agent_started && (!when || *when < *report.agent_started)) continue;
    // level is a view into line, so line may be moved away only after the last use of level.
    report.last_errors.push_back(std::move(line));
    report.last_error_times.push_back(when);
    // Both lists lose their front entry together, which keeps their indexes matched.
    if (report.last_errors.size() > kLastErrors) {
      report.last_errors.erase(report.last_errors.begin());
      report.last_error_times.erase(report.last_error_times.begin());
    }
  }
}

// What the agent recorded of its run; nothing when it never wrote it.
void ReadAgentState(const std::filesystem::path& file, Report& report) {
  auto text = ReadFileToString(PathToUtf8(file));
  if (!text) return;
  // Exceptions are turned off here: malformed text gives a discarded value, which the is_object
  // test rejects, so a half-written file cannot end the command.
  Json state = Json::parse(*text, nullptr, false);
  if (!state.is_object()) return;
  // A missing field and one of another type both become an empty string, the report's mark for an
  // unknown text.
  const auto text_of = [](const Json& j, std::string_view key) -> std::string {
    const Json* v = FindField(j, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  report.agent_started = ParseRfc3339(text_of(state, "started"));
  report.agent_version = text_of(state, "version");
  report.connected_since = ParseRfc3339(text_of(state, "connected_since"));
  const Json* dial = FindField(state, "dial");
  // The run's own fields are stored by now, so a state file without a dial entry still supplies
  // the start time that ReadLog needs.
  if (dial == nullptr || !dial->is_object()) return;
  report.dial_time = ParseRfc3339(text_of(*dial, "time"));
  report.dial_address = text_of(*dial, "address");
  report.dial_result = text_of(*dial, "result");
  // dial_ok stays unset unless the field is a real boolean, so JSON can show null instead of a
  // made-up false.
  if (const Json* ok = FindField(*dial, "ok"); ok != nullptr && ok->is_boolean()) {
    report.dial_ok = ok->get<bool>();
  }
}

// A read-only connection: the status view never writes the agent's files.
Result<std::unique_ptr<db::Connection>> OpenReadOnly(const std::filesystem::path& path) {
  std::error_code ec;
  // Checked before opening so that a missing file gets a plain message; mode=ro also keeps SQLite
  // from creating one.
  if (!std::filesystem::is_regular_file(path, ec))
    return Fail(Errorf("'{}' is absent", PathToUtf8(path)));
  return db::Connection::Open("file:" + PathToUtf8(path) + "?mode=ro");
}

// Gives no value when the database is absent, cannot be opened or cannot be queried. The text view
// then leaves the line out and JSON shows null, so neither claims a count of 0.
std::optional<int64_t> PendingActivities(const std::filesystem::path& path) {
  auto conn = OpenReadOnly(path);
  if (!conn) return std::nullopt;
  auto stmt = (*conn)->Prepare("SELECT count(*) FROM activity_cache");
  if (!stmt || !stmt->Next().value_or(false)) return std::nullopt;
  auto count = stmt->Int64(0);
  return count ? std::optional<int64_t>(*count) : std::nullopt;
}

// Offline sign-in needs the user's row in the verifier database. Without a
// running agent only an unkeyed file can be read here: under the agent's own
// protection that file is encrypted with a key derived from the directory's
// master key, which only the running agent holds, and the answer is unknown
// rather than guessed.
void ReadUser(const std::filesystem::path& data, Report& report) {
  auto conn = OpenReadOnly(data / "data" / "verifier.db");
  if (!conn) {
    // Set to false and not left unset, so the text view says "not ready" for offline sign-in
    // instead of "unknown".
    report.verifier_row = false;
    report.user_note = "no verifier database: the device never received its users";
    return;
  }
  auto stmt = (*conn)->Prepare("SELECT user_status FROM user_table WHERE username = ?");
  // The name is bound as a parameter, so quotes in it cannot change the SQL.
  if (stmt) (void)stmt->Bind(1, report.user);
  // A failed Prepare is carried into row, so the one check below covers a statement that could not
  // be compiled as well as one that could not be run. Either way verifier_row stays unset.
  auto row = stmt ? stmt->Next() : Result<bool>(Fail(stmt.error()));
  if (!row) {
    report.user_note =
        "agent not reachable, and the verifier database is encrypted with the agent's key (or "
        "unreadable)";
    return;
  }
  report.verifier_row = *row;
  // The column is read only when Next found a row; without one there is no status to report.
  if (*row) report.user_status = stmt->Text(0).value_or("");
}

std::optional<bool> OptionalBool(const Json& answer, std::string_view key) {
  const Json* value = FindField(answer, key);
  // Missing, null and non-boolean values all count as unknown.
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// The running agent's own answer ("get_user_status"): it holds the key to the
// verifier database and reads the local accounts the way sign-in does.
void AskAgentAboutUser(signin::Client& client, Report& report) {
  auto outcome = client.GetUserStatus(report.user);
  // Two kinds of failure end here: no answer at all, where outcome holds an error, and an answer
  // that refuses, where it holds a code and a reason. The note tells them apart.
  if (!outcome || !outcome->success) {
    report.user_note = outcome ? fmt::format("the agent refused the query (code {}: {})",
                                             outcome->code, outcome->reason)
                               : "the agent did not answer: " + outcome.error().message();
    return;
  }
  const Json& d = outcome->data;
  // A successful answer without a boolean verifier_row is taken to mean that the agent has not
  // opened its database. The remaining fields are still read, because the account facts do not
  // depend on it.
  report.verifier_row = OptionalBool(d, "verifier_row");
  if (!report.verifier_row) {
    report.user_note = "the agent's verifier database is not open yet (no master key)";
  }
  if (const Json* v = FindField(d, "version"); v != nullptr && v->is_number_integer()) {
    report.user_version = v->get<int64_t>();
  }
  if (const Json* t = FindField(d, "user_status"); t != nullptr && t->is_string()) {
    report.user_status = t->get<std::string>();
  }
  if (const Json* t = FindField(d, "synced_at"); t != nullptr && t->is_string()) {
    report.synced_at = t->get<std::string>();
  }
  report.account_exists = OptionalBool(d, "account_exists");
  report.account_enabled = OptionalBool(d, "account_enabled");
}

// The pid of the agent holding the data folder (0 when its file names none),
// tested without taking the lock.
std::optional<int64_t> HolderPid(const std::filesystem::path& data) {
  auto probe = utils::ProbeInstance(PathToUtf8(data / utils::kInstanceLockName));
  if (!probe || !probe->held) return std::nullopt;
  // A held lock without a recorded pid gives 0, while no value means that nobody holds the folder.
  // Test for a value to learn whether an agent exists, and for more than 0 before showing the
  // number.
  return probe->pid.value_or(0);
}

// "running, pid N"; "idle: <reason>" for an agent that holds the data folder
// but does not serve (its start-up stopped, or the device is gone); "not
// running".
std::string AgentLine(const Report& r) {
  // Pid 412 gives ", pid 412"; an unset pid or 0 gives nothing.
  std::string pid = r.agent_pid && *r.agent_pid > 0 ? fmt::format(", pid {}", *r.agent_pid) : "";
  // An answering socket settles it, even when no lock holder was found.
  if (r.agent_running) return "running" + pid;
  if (!r.agent_pid) return "not running";
  std::string reason = "the sign-in socket does not answer";
  // These device statuses outrank the log as the explanation; otherwise the newest error line, the
  // last in the list, is shown.
  if (r.device_status == "removed" || r.device_status == "device_signature_changed" ||
      r.device_status == "device_uuid_duplicated") {
    reason = "device status " + r.device_status;
  } else if (!r.last_errors.empty()) {
    reason = r.last_errors.back();
  }
  return "idle: " + reason + pid;
}

// Gathers every fact without failing as a whole. ReadAgentState has to run before ReadLog, which
// filters by agent_started, and user must be stored before either user query reads it from the
// report.
Report Collect(const std::string& user) {
  Report report;
  report.user = user;
  auto folder = utils::GetDataFolder();
  if (folder) report.data_folder = *folder;
  const std::filesystem::path data = PathFromUtf8(report.data_folder);
  auto status = ReadFileToString(PathToUtf8(data / "device_status"));
  // Provisioned means that the data folder is known and its device_status file can be read; what
  // the file says does not matter here.
  report.provisioned = folder && status.has_value();
  report.device_status = status ? *status : "not provisioned";
  if (folder && std::filesystem::is_directory(data)) {
    for (const char* key : kKeys) {
      // A file that cannot be read is left out of the list, so its line is missing from the text
      // view.
      if (auto value = ReadFileToString(PathToUtf8(data / key)))
        report.keys.emplace_back(key, *value);
    }
    for (const char* file : kFiles) report.files.emplace_back(file, Describe(data / file));
    ReadAgentState(data / "agent_state.json", report);
    ReadLog(data / "log" / "service.log", report);
    report.pending_activities = PendingActivities(data / "activity.db");
  }

  if (folder) report.agent_pid = HolderPid(data);

  // Connecting is itself the test for a serving agent, so it is done even when no user was asked
  // about.
  auto client = signin::Client::Connect(ipc::SocketPath());
  if (!user.empty()) {
    // The agent is asked first, since it can read a database that is encrypted on disk. The file
    // is read directly only when no agent answers.
    if (client) {
      AskAgentAboutUser(**client, report);
    } else if (folder && std::filesystem::is_directory(data)) {
      ReadUser(data, report);
    } else {
      report.user_note = "agent not reachable";
    }
  }
  if (client) {
    report.agent_running = true;
    // A failed or refused check gives no value, which prints as "unknown" and which Judge does not
    // count as disconnected.
    auto ready = [](const Result<signin::Outcome>& outcome) -> std::optional<bool> {
      if (!outcome || !outcome->success) return std::nullopt;
      bool value = false;
      JsonReader(outcome->data).Field("ready", value);
      return value;
    };
    report.connected = ready((*client)->CheckWebsocketConnected());
    report.master_key = ready((*client)->CheckMasterKey());
  }
  return report;
}

// A row the directory has not disabled. (Its other refusals, staged or
// pending passwords, still count as a row to sign in against.)
bool OfflineReady(const Report& r) {
  // An unknown row counts as not ready here, so callers that want to show "unknown" have to test
  // verifier_row first.
  return r.verifier_row.value_or(false) && r.user_status != "Disabled";
}

const char* YesNo(const std::optional<bool>& value) {
  return !value ? "unknown" : *value ? "yes" : "no";
}

// Unknown becomes null, so a script can tell it from false.
Json Optional(const std::optional<bool>& value) { return value ? Json(*value) : Json(nullptr); }

std::string Key(const Report& r, std::string_view name) {
  // Returns an empty string when the file was not read, the same as for an empty file.
  for (const auto& [key, value] : r.keys) {
    if (key == name) return value;
  }
  return {};
}

std::string When(const std::optional<WallTime>& t, WallTime now) {
  if (!t) return "unknown";
  return fmt::format("{} ({})", FormatRfc3339(*t), Age(now - *t));
}

// Why offline sign-in cannot work now, or empty when nothing blocks it.
std::string OfflineBlocker(const Report& r) {
  // Tested first because master_key is never set without an answering agent.
  if (!r.agent_running) return "the agent is not running";
  // Comparing the optional with false is true only for a known false; an unset master_key blocks
  // nothing.
  if (r.master_key == false) {
    return "no master key since this start: offline sign-in works once the agent has reached "
           "the directory";
  }
  return {};
}

// The exit status of exit_codes.h, and the reasons for a degraded one.
struct Health {
  // A code other than kSuccess comes with at least one reason, and PrintText relies on that when
  // it takes the first.
  int code = kSuccess;
  std::vector<std::string> reasons;
};

Health Judge(const Report& r, WallTime now) {
  Health h;
  // Returns at once, so this code wins over kFailed and its reason stands alone.
  if (!r.provisioned) {
    h.code = kNotProvisioned;
    h.reasons.push_back("the data folder is not provisioned");
    return h;
  }
  if (IsIdleStatus(r.device_status)) h.reasons.push_back("the device status leaves the agent idle");
  if (r.device_status == "staged") h.reasons.push_back("the device waits for approval");
  if (!r.agent_running) h.reasons.push_back("the agent does not answer on its socket");
  // Counts only a known false from an answering agent, so a silent agent adds one reason and not
  // two.
  if (r.agent_running && r.connected == false)
    h.reasons.push_back("not connected to the directory");
  for (const auto& t : r.last_error_times) {
    // Errors without a time cannot be judged and are skipped. One 59 minutes old counts, one
    // exactly an hour old does not, and the first hit is enough for the single reason.
    if (t && now - *t < kRecentErrors) {
      h.reasons.push_back("errors in the last hour");
      break;
    }
  }
  if (!h.reasons.empty()) h.code = kFailed;
  return h;
}

void PrintText(const Report& r, const Health& health, WallTime now) {
  std::printf("data folder:   %s\n", r.data_folder.c_str());
  std::printf("%s\n", utils::DescribeDataFolderAccess(r.data_folder).c_str());
  std::printf("device status: %s\n", r.device_status.c_str());
  // Without provisioning, device_status holds this program's own placeholder, which has no meaning
  // or next step to look up.
  if (r.provisioned) {
    const StatusWord word = DescribeStatus(r.device_status);
    std::printf("  meaning:     %s\n", word.meaning.c_str());
    std::printf("  next step:   %s\n", word.next_step.c_str());
  }
  std::printf("agent:         %s\n", AgentLine(r).c_str());
  if (r.agent_started) {
    std::printf("agent started: %s, version %s\n", When(r.agent_started, now).c_str(),
                r.agent_version.c_str());
  }
  // Both answers come from the agent, so the lines are left out when it does not answer.
  if (r.agent_running) {
    std::printf("connected:     %s\n", YesNo(r.connected));
    std::printf("master key:    %s\n", YesNo(r.master_key));
  }
  if (r.provisioned) {
    std::printf("connection:\n");
    // A recorded time is the sign that an attempt was made; without it the other dial fields are
    // not shown.
    if (r.dial_time) {
      std::printf("  last attempt: %s to %s\n", When(r.dial_time, now).c_str(),
                  r.dial_address.empty() ? "(no address)" : r.dial_address.c_str());
      std::printf("  result:       %s\n", r.dial_result.c_str());
      // An unset dial_ok is explained as a failed attempt, here and in PrintJson.
      std::printf("  in words:     %s\n",
                  ExplainDial(r.dial_ok.value_or(false), r.dial_result).c_str());
    } else {
      std::printf("  last attempt: none recorded%s\n",
                  r.agent_started ? " since the agent started" : " (the agent has not run)");
    }
    if (std::string blocker = OfflineBlocker(r); !blocker.empty()) {
      std::printf("offline sign-in: %s\n", blocker.c_str());
    }
  }
  std::printf("last session:  %s\n",
              r.last_session_start.empty() ? "never" : r.last_session_start.c_str());
  if (r.pending_activities) {
    std::printf("pending activities: %lld\n", static_cast<long long>(*r.pending_activities));
  }
  if (!r.user.empty()) {
    std::printf("user %s:\n", r.user.c_str());
    std::printf("  verifier row:    %s\n", YesNo(r.verifier_row));
    if (!r.user_status.empty()) std::printf("  status:          %s\n", r.user_status.c_str());
    if (r.user_version) {
      std::printf("  version:         %lld\n", static_cast<long long>(*r.user_version));
    }
    // Only the agent supplies synced_at. Without it an empty value would wrongly read as "not
    // since the agent started", so the line is left out.
    if (r.verifier_row.value_or(false) && r.agent_running) {
      std::printf("  last synced:     %s\n",
                  r.synced_at.empty() ? "not since the agent started" : r.synced_at.c_str());
    }
    if (r.account_exists) {
      // Existence is decided first; a present account whose enabled state is unknown prints as
      // plain "present".
      std::printf("  local account:   %s\n", !*r.account_exists   ? "absent"
                                             : !r.account_enabled ? "present"
                                             : *r.account_enabled ? "present, enabled"
                                                                  : "present, disabled");
    }
    // The unset case has to come before OfflineReady, which would turn it into "not ready".
    std::printf("  offline sign-in: %s\n", !r.verifier_row   ? "unknown"
                                           : OfflineReady(r) ? "ready"
                                                             : "not ready");
    if (!r.user_note.empty()) std::printf("  note: %s\n", r.user_note.c_str());
  }
  for (const auto& [key, value] : r.keys) {
    // Pads the label with its colon to 21 columns, exactly the length of the longest one,
    // "report_status_period:". A longer name would push its value out of line.
    std::printf("%-21s %s\n", (key + ":").c_str(), value.c_str());
  }
  for (const auto& [file, what] : r.files) {
    std::printf("%-21s %s\n", (file + ":").c_str(), what.c_str());
  }
  const char* since = r.agent_started ? " since the agent started" : "";
  if (r.last_errors.empty()) {
    std::printf("last errors:   none%s\n", since);
  } else {
    std::printf("last errors%s:\n", since);
  }
  for (size_t i = 0; i < r.last_errors.size(); ++i) {
    // The same index reads both lists, which ReadLog keeps equally long.
    const auto& t = r.last_error_times[i];
    std::printf("  %s: %s\n", t ? Age(now - *t).c_str() : "unknown age", r.last_errors[i].c_str());
  }
  // The string made by fmt::format lives until the printf call has finished, so its c_str stays
  // valid. The last branch needs a non-empty reasons list, which Judge provides for a device that
  // is not provisioned.
  std::printf("health:        %s\n",
              health.code == kSuccess ? "healthy"
              : health.code == kFailed
                  ? fmt::format("degraded: {}", fmt::join(health.reasons, "; ")).c_str()
                  : health.reasons.front().c_str());
}

Json OptionalTime(const std::optional<WallTime>& t) {
  return t ? Json(FormatRfc3339(*t)) : Json(nullptr);
}

// Unknown facts are mostly written as null so that their keys stay present. The exceptions are the
// status meaning and next step, which need a provisioned device, and the user block with its note.
void PrintJson(const Report& r, const Health& health, WallTime now) {
  OrderedJson out;
  out["data_folder"] = r.data_folder;
  out["provisioned"] = r.provisioned;
  // Null means not provisioned; an empty string means provisioned but with no tenant file that
  // could be read.
  out["tenant"] = r.provisioned ? Json(Key(r, "tenant")) : Json(nullptr);
  out["domain"] = r.provisioned ? Json(Key(r, "domain")) : Json(nullptr);
  out["device_status"] = r.device_status;
  if (r.provisioned) {
    const StatusWord word = DescribeStatus(r.device_status);
    out["device_status_meaning"] = word.meaning;
    out["next_step"] = word.next_step;
  }
  out["agent_running"] = r.agent_running;
  // A holder without a recorded pid, stored as 0, becomes null here. Whether the agent serves is
  // told by agent_running.
  out["agent_pid"] = r.agent_pid && *r.agent_pid > 0 ? Json(*r.agent_pid) : Json(nullptr);
  out["agent_version"] = r.agent_version.empty() ? Json(nullptr) : Json(r.agent_version);
  out["agent_started"] = OptionalTime(r.agent_started);
  out["ctl_version"] = std::string(utils::kAgentVersion);
  out["websocket_connected"] = Optional(r.connected);
  out["master_key"] = Optional(r.master_key);
  OrderedJson connection;
  connection["last_attempt"] = OptionalTime(r.dial_time);
  connection["address"] = r.dial_address.empty() ? Json(nullptr) : Json(r.dial_address);
  connection["ok"] = Optional(r.dial_ok);
  connection["result"] = r.dial_result.empty() ? Json(nullptr) : Json(r.dial_result);
  connection["explanation"] =
      r.dial_time ? Json(ExplainDial(r.dial_ok.value_or(false), r.dial_result)) : Json(nullptr);
  connection["connected_since"] = OptionalTime(r.connected_since);
  out["connection"] = std::move(connection);
  const std::string blocker = OfflineBlocker(r);
  out["offline_blocked_by"] = blocker.empty() ? Json(nullptr) : Json(blocker);
  out["last_session_start"] =
      r.last_session_start.empty() ? Json(nullptr) : Json(r.last_session_start);
  out["pending_activities"] = r.pending_activities ? Json(*r.pending_activities) : Json(nullptr);
  out["last_errors"] = r.last_errors;
  Json ages = Json::array();
  for (const auto& t : r.last_error_times) {
    // Whole seconds, in the order of last_errors: an error 90.7 seconds old gives 90, and one
    // without a time gives null to keep the positions matched.
    ages.push_back(t ? Json(std::chrono::duration_cast<std::chrono::seconds>(now - *t).count())
                     : Json(nullptr));
  }
  out["last_error_ages_seconds"] = std::move(ages);
  if (!r.user.empty()) {
    OrderedJson user;
    user["name"] = r.user;
    user["verifier_row"] = Optional(r.verifier_row);
    user["status"] = r.user_status.empty() ? Json(nullptr) : Json(r.user_status);
    user["version"] = r.user_version ? Json(*r.user_version) : Json(nullptr);
    user["synced_at"] = r.synced_at.empty() ? Json(nullptr) : Json(r.synced_at);
    user["account_exists"] = Optional(r.account_exists);
    user["account_enabled"] = Optional(r.account_enabled);
    // Null when the row is unknown, so false always means a known obstacle.
    user["offline_ready"] = r.verifier_row ? Json(OfflineReady(r)) : Json(nullptr);
    if (!r.user_note.empty()) user["note"] = r.user_note;
    out["user"] = std::move(user);
  }
  // Only the bare word goes here; the reasons that the text view joins to it follow as a list of
  // their own.
  out["health"] = health.code == kSuccess  ? "healthy"
                  : health.code == kFailed ? "degraded"
                                           : "not provisioned";
  out["health_reasons"] = health.reasons;
  out["exit_status"] = health.code;
  std::printf("%s\n", out.dump(2).c_str());
}

}  // namespace

int PrintStatus(const StatusOptions& options) {
  Report report = Collect(options.user);
  // Taken once, after collecting, and handed to the judge and the printer, so the ages shown and
  // the one-hour test rest on the same moment.
  const WallTime now = WallClock::now();
  const Health health = Judge(report, now);
  if (options.json) {
    PrintJson(report, health, now);
  } else {
    PrintText(report, health, now);
  }
  std::fflush(stdout);
  return health.code;
}

}  // namespace dz::ctl
