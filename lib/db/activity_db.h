// activityDb: the activity cache "activity.db" in the data folder, where
// activity records wait for their upload to the directory.
//
// Storage forms: log_time is text "2006-01-02 15:04:05[.fraction]-07:00" in
// the record's own zone (the fraction without trailing zeros, left out when
// zero); display_args is the JSON array of the display strings.
//
// Thread safety: every operation may be called from any thread; the store's
// mutex serialises them, each for its whole run.

#ifndef DZ_DB_ACTIVITY_DB_H_
#define DZ_DB_ACTIVITY_DB_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/time.h"
#include "lib/db/base_db.h"

namespace dz::db {

// A point in time together with the zone offset it was recorded in.
struct ZonedTime {
  WallTime time{};
  int32_t offset_seconds = 0;  // east of UTC

  // `t` in the machine's local zone.
  static ZonedTime Local(WallTime t);

  bool operator==(const ZonedTime&) const = default;
};

// The storage form of log_time, and its reading. Reading gives the same
// instant with the same offset; any other text is an error.
std::string FormatLogTime(const ZonedTime& t);
Result<ZonedTime> ParseLogTime(std::string_view text);

// One cached activity record.
struct ActivityCtx {
  uint64_t ID = 0;  // assigned by the store; ignored when inserting
  int Level = 0;    // 0 info, 1 warning, 2 error
  ZonedTime LogTime{};
  std::string Actor{};
  std::string Event{};  // the event key
  std::vector<std::string> DisplayArgs{};

  // The JSON text of DisplayArgs ("[]" when it cannot be written).
  std::string MarshalDisplayArgs() const;
  // Parses a JSON array of strings into DisplayArgs; anything else leaves an
  // empty list.
  void UnmarshalDisplayArgs(std::string_view text);

  bool operator==(const ActivityCtx&) const = default;
};

class activityDb : public baseDb {
 public:
  // Opens "activity.db" in the data folder (a resolution failure is returned
  // as it is).
  Status Init();
  // Opens `path` once (a store that has a handle succeeds at once) and creates
  // "activity_cache" in a transaction.
  Status InitWithPath(const std::string& path);

  // One batch of INSERTs; IDs are assigned by the store.
  Status InsertActivityCache(const std::vector<ActivityCtx>& records);
  // One batch of DELETEs, one per id.
  Status DeleteActivityCache(const std::vector<uint64_t>& ids);
  // At most `limit` records, oldest (smallest id) first. A failed query gives
  // no rows and the error; a row of another shape ends the list with its
  // error. A row whose log_time cannot be read is logged, deleted and passed
  // over: it does not count against `limit`.
  Rows<ActivityCtx> ListActivityCache(int limit);

 private:
  std::mutex mu_;  // held for the whole of every operation
};

// The process-wide store, created (uninitialised) on first use.
activityDb& GetActivityDb();

}  // namespace dz::db

// {ID Level LogTime Actor Event [DisplayArgs...]}
template <>
struct fmt::formatter<dz::db::ActivityCtx> : fmt::formatter<std::string_view> {
  auto format(const dz::db::ActivityCtx& a, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {} {} {} [{}]}}", a.ID, a.Level,
                          dz::db::FormatLogTime(a.LogTime), a.Actor, a.Event,
                          fmt::join(a.DisplayArgs, " "));
  }
};

#endif  // DZ_DB_ACTIVITY_DB_H_
