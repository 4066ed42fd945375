// Activity entries: the sign-in component reports an event key, display
// arguments, a level and a time over the pipe ("add_activity"); the uploader
// later turns the cached record into the sentence the directory shows.
//
// Input (libFuzzer's FuzzedDataProvider): from the end, a mode byte, the level
// and the time in milliseconds; from the front, backslash-terminated texts:
// a template (or an event key), then up to 16 display arguments.
//   mode bit 0: the first text is a template for replaceWithArgs alone;
//   mode bit 1: the event key is the table's key number mode >> 2 (mod 12)
//               and the first text is ignored; else the first text is the key.
//
// Checked, beyond "no crash and no sanitizer report":
// - replaceWithArgs agrees with the placeholder pattern "\[(\d+)\]" applied by
//   std::regex, and a failure returns the template unchanged;
// - the record survives the activity cache's column forms (log time and
//   display arguments) unchanged;
// - ToMessage succeeds exactly for a known key whose placeholders all have an
//   argument, with the filled sentence, the level's text and the time in
//   whole milliseconds.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "lib/activity/activity.h"
#include "lib/base/json.h"
#include "lib/db/activity_db.h"
#include "lib/ipc/handler/handler.h"
#include "lib/logger/logger.h"
#include "lib/protocol/messages.h"
#include "lib/utils/files.h"

namespace {

namespace act = dz::activity;

constexpr std::string_view kEventKeys[] = {
    act::kEventUserEnabled,          act::kEventUserDisabled,     act::kEventUserRenamed,
    act::kEventUserPrivilegeChanged, act::kEventUserSignedOut,    act::kEventAgentApproved,
    act::kEventAgentUpgraded,        act::kEventAgentUninstalled, act::kEventUserLoginSucceeded,
    act::kEventUserLoginFailed,      act::kEventUserCreated,      act::kEventUserPasswordUpdated,
};

// The libstdc++ regex matcher recurses per character of a match; longer
// templates are checked without the reference.
constexpr size_t kReferenceMaxTemplate = 1024;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The template filled by the pattern itself: nullopt where filling must fail.
std::optional<std::string> ReferenceFill(const std::string& tmpl,
                                         const std::vector<std::string>& args) {
  static const std::regex placeholder(R"(\[(\d+)\])");
  std::string out;
  size_t done = 0;
  for (auto it = std::sregex_iterator(tmpl.begin(), tmpl.end(), placeholder);
       it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.append(tmpl, done, static_cast<size_t>(m.position()) - done);
    const std::string digits = m[1].str();
    int64_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (index < 0 || static_cast<uint64_t>(index) >= args.size()) return std::nullopt;
    out += args[static_cast<size_t>(index)];
    done = static_cast<size_t>(m.position() + m.length());
  }
  out.append(tmpl, done);
  return out;
}

void CheckFill(const std::string& tmpl, const std::vector<std::string>& args) {
  auto got = act::replaceWithArgs(tmpl, args);
  if (!got.status) Check(got.text == tmpl);
  if (tmpl.size() > kReferenceMaxTemplate) return;
  auto want = ReferenceFill(tmpl, args);
  Check(want.has_value() == static_cast<bool>(got.status));
  if (want) Check(got.text == *want);
}

bool ValidUtf8(const std::vector<std::string>& texts) {
  try {
    (void)dz::Json(texts).dump();  // strict: throws on invalid UTF-8
    return true;
  } catch (const dz::Json::exception&) {
    return false;
  }
}

// The record as the pipe's handler makes it; nullopt when it refuses the data.
std::optional<dz::db::ActivityCtx> Reported(int level, int64_t millis, const std::string& event,
                                            const std::vector<std::string>& args) {
  std::optional<dz::db::ActivityCtx> out;
  dz::ipc::handler::AddActivityHandler handler(
      [&](const dz::db::ActivityCtx& record) -> dz::Status {
        out = record;
        return dz::Ok();
      });
  dz::Json data = {{"level", level},
                   {"log_time", millis},
                   {"actor", "anna"},
                   {"event", event},
                   {"display_args", args}};
  (void)handler.Handle(data);
  return out;
}

// The record as the uploader reads it back from the cache's columns.
dz::db::ActivityCtx ThroughCache(const dz::db::ActivityCtx& record) {
  dz::db::ActivityCtx back = record;
  auto time = dz::db::ParseLogTime(dz::db::FormatLogTime(record.LogTime));
  Check(time.has_value());
  back.LogTime = *time;
  back.UnmarshalDisplayArgs(record.MarshalDisplayArgs());
  return back;
}

void CheckMessage(const dz::db::ActivityCtx& record) {
  auto message = act::ToMessage(record);
  auto tmpl = act::EventTemplate(record.Event);
  std::optional<std::string> want;
  if (tmpl) want = ReferenceFill(std::string(*tmpl), record.DisplayArgs);
  Check(message.has_value() == want.has_value());
  if (!message) {
    (void)fmt::format("{}", record);  // as the uploader logs the dropped record
    return;
  }
  using namespace std::chrono;
  Check(message->Event == *want);
  Check(message->Level == act::LevelName(record.Level));
  Check(message->Timestamp == floor<milliseconds>(record.LogTime.time.time_since_epoch()).count());
  (void)dz::ToJsonText(dz::protocol::ToJson(std::vector<dz::protocol::ActivityMessage>{*message}));
}

// The refusals are logged at error level; only fatal lines would matter here.
bool QuietLogs() {
  const std::string levels = dz::fuzz::DataFolder() + "/component.debug";
  if (!dz::utils::ReplaceFile(levels, "lib_ipc=1\nlib_activity_service=1\n", 0600)) std::abort();
  dz::logger::ResetLogPathAndLogLevel(dz::fuzz::DataFolder() + "/log/service.log", levels);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = QuietLogs();
  (void)quiet;
  FuzzedDataProvider in(data, size);
  const auto mode = in.ConsumeIntegral<uint8_t>();
  const auto level = in.ConsumeIntegral<int>();
  const auto millis = in.ConsumeIntegral<int64_t>();
  const std::string first = in.ConsumeRandomLengthString(4096);
  std::vector<std::string> args;
  while (args.size() < 16 && in.remaining_bytes() > 0) {
    args.push_back(in.ConsumeRandomLengthString(256));
  }

  if (mode & 1) {
    CheckFill(first, args);
    return 0;
  }
  const std::string event =
      (mode & 2) ? std::string(kEventKeys[(mode >> 2) % std::size(kEventKeys)]) : first;
  auto record = Reported(level, millis, event, args);
  if (!record) {
    // Only a time the clock cannot hold (beyond about 1678 and 2262) is refused.
    Check(millis < -9'000'000'000'000 || millis > 9'000'000'000'000);
    return 0;
  }
  Check(record->Event == event && record->Level == level && record->DisplayArgs == args);
  Check(record->LogTime.time.time_since_epoch() == std::chrono::milliseconds(millis));
  if (ValidUtf8(args)) {
    auto back = ThroughCache(*record);
    Check(back == *record);
    CheckMessage(back);
  } else {
    CheckMessage(*record);
  }
  return 0;
}
