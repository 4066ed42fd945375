/*
 * Stores activity records in a SQLite table and lists them in id order, deleting rows whose time
 * text cannot be read. Times and display arguments are turned into text on insertion and parsed
 * back in ReadRecord. InitWithPath must have set the handle before records are inserted, listed or
 * deleted. The public operations hold mu_ from start to end, so they must not call one another.
 */
#include "lib/db/activity_db.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>

#include "lib/base/json.h"
#include "lib/db/db_log.h"
#include "lib/utils/data_folder.h"

namespace dz::db {
namespace {

// IF NOT EXISTS lets the script run at each opening of an existing file. AUTOINCREMENT keeps
// SQLite from reusing the ids of deleted rows, so ascending id follows insertion order.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS activity_cache (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  level INTEGER NOT NULL,\n"
    "  log_time TIMESTAMP NOT NULL,\n"
    "  actor TEXT NOT NULL,\n"
    "  event TEXT NOT NULL,\n"
    "  display_args JSON NOT NULL\n"
    ");\n";
constexpr std::string_view kInsert =
    "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES (?,?,?,?,?)";
constexpr std::string_view kDelete = "DELETE FROM activity_cache WHERE id=?;";
// Pages continue from the last id seen instead of an OFFSET, so deleted rows do not shift the next
// page.
constexpr std::string_view kList =
    "SELECT id, level, log_time, actor, event, display_args FROM activity_cache "
    "WHERE id > ? ORDER BY id ASC LIMIT ?";

// Reads exactly `width` decimal digits at `pos`.
bool Digits(std::string_view text, size_t pos, size_t width, int& out) {
  // Signs and spaces are refused, unlike in the usual number parsers, and `out` is written only on
  // success.
  if (pos + width > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  out = v;
  return true;
}

// A row, or nothing for a row whose log_time cannot be read (logged; the
// caller deletes it).
Result<std::optional<ActivityCtx>> ReadRecord(const Statement& stmt) {
  // The reads must follow the column order of kList. Braced initialisers run left to right, so ID
  // takes the first column and Level the second.
  RowReader r(stmt);
  ActivityCtx a{.ID = static_cast<uint64_t>(r.Int64()), .Level = static_cast<int>(r.Int64())};
  const std::string time_text = r.Text();
  a.Actor = r.Text();
  a.Event = r.Text();
  const std::string args = r.Text();
  // Checked before the time is parsed, so that a failed column read is returned as an error and
  // not taken for a damaged log_time, which would get the row deleted.
  if (!r.status()) return Fail(r.status().error());
  auto time = ParseLogTime(time_text);
  if (!time) {
    LOG_ERROR(Log(),
              "delete activity record {}: sql: Scan error on column index 2, name "
              "\"log_time\": {}",
              a.ID, time.error());
    return std::optional<ActivityCtx>();
  }
  a.LogTime = *time;
  a.UnmarshalDisplayArgs(args);
  return std::optional<ActivityCtx>(std::move(a));
}

}  // namespace

ZonedTime ZonedTime::Local(WallTime t) {
  return ZonedTime{t, static_cast<int32_t>(ToLocalTime(t).offset_seconds)};
}

// Shifts the instant by its offset and then splits it as calendar time. 2024-03-01 23:30:00 UTC
// with offset 19800 becomes "2024-03-02 05:00:00+05:30".
std::string FormatLogTime(const ZonedTime& t) {
  using namespace std::chrono;
  const auto local = t.time + seconds(t.offset_seconds);
  // floor, unlike a truncating cast, keeps the fraction non-negative for times before 1970.
  const auto secs = floor<seconds>(local);
  const auto nanos = duration_cast<nanoseconds>(local - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 120000000 ns gives ".12" and 5000000 ns
    // gives ".005". A non-zero value guarantees that a digit remains after trimming.
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  // The sign is written separately from the magnitude, so -1800 seconds becomes "-00:30" although
  // its hour part is zero.
  const int offset_minutes = std::abs(t.offset_seconds) / 60;
  out += fmt::format("{}{:02}:{:02}", t.offset_seconds < 0 ? '-' : '+', offset_minutes / 60,
                     offset_minutes % 60);
  return out;
}

Result<ZonedTime> ParseLogTime(std::string_view text) {
  using namespace std::chrono;
  auto invalid = [&] { return Fail(Errorf("parsing time \"{}\": invalid format", text)); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The order matters: the length test precedes the first direct index, and short-circuiting keeps
  // shorter text from being read past its end.
  if (!Digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || text[10] != ' ' || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s)) {
    return invalid();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t digits = 0;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      // Digits after the ninth are counted but not added, so a long run cannot overflow nanos; the
      // count then gets the text refused.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
    }
    if (digits == 0 || digits > 9) return invalid();
    // Scales the fraction to nanoseconds: ".5" is read as 5 with one digit and multiplied by ten
    // eight times, giving 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int oh = 0, om = 0;
  // The zone must be exactly the last six characters, which also rules out trailing text. The size
  // test comes first and makes the indexes after it valid.
  if (pos + 6 != text.size() || (text[pos] != '+' && text[pos] != '-') ||
      !Digits(text, pos + 1, 2, oh) || text[pos + 3] != ':' || !Digits(text, pos + 4, 2, om) ||
      om >= 60) {
    return invalid();
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h >= 24 || mi >= 60 || s >= 60) return invalid();
  const int offset = (text[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  // Subtracting the offset undoes the shift made by FormatLogTime: 05:00:00+05:30 is 23:30:00 UTC
  // on the day before. The sum stays in whole seconds so that the range can be tested before
  // converting to the finer clock.
  const sys_seconds utc = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - seconds(offset);
  // The wall clock counts nanoseconds in 64 bits (about 1678 to 2262); a
  // damaged row may hold any four-digit year.
  constexpr sys_seconds kFirst = ceil<seconds>(WallTime::min()) + seconds(1);
  // The one-second margin leaves room for the fraction, which is added after the range test and is
  // always below one second.
  constexpr sys_seconds kLast = floor<seconds>(WallTime::max()) - seconds(1);
  if (utc < kFirst || utc > kLast) {
    return Fail(Errorf("parsing time \"{}\": year out of range", text));
  }
  return ZonedTime{time_point_cast<WallClock::duration>(utc) +
                       duration_cast<WallClock::duration>(nanoseconds(nanos)),
                   offset};
}

std::string ActivityCtx::MarshalDisplayArgs() const {
  try {
    return ToJsonText(Json(DisplayArgs));
  } catch (const std::exception&) {
    // The column is NOT NULL, so a record whose arguments cannot be written is still stored,
    // without them.
    return "[]";
  }
}

void ActivityCtx::UnmarshalDisplayArgs(std::string_view text) {
  DisplayArgs.clear();
  auto json = ParseJson(text);
  if (!json || !json->is_array()) return;
  // Collected apart and moved in only when every item is a string, so ["a", 1] leaves an empty
  // list and not a partial one.
  std::vector<std::string> args;
  for (const Json& item : *json) {
    if (!item.is_string()) return;
    args.push_back(item.get<std::string>());
  }
  DisplayArgs = std::move(args);
}

Status activityDb::Init() {
  auto path = utils::GetDataFolder("activity.db");
  if (!path) return Fail(path.error());
  return InitWithPath(*path);
}

Status activityDb::InitWithPath(const std::string& path) {
  std::lock_guard lock(mu_);
  if (HasHandle()) return Ok();
  auto conn = Connection::Open(path);
  if (!conn) return Fail(conn.error());
  std::shared_ptr<Connection> db = std::move(*conn);
  setHandle(db, path);
  auto db_lock = db->Lock();
  if (auto st = Begin(*db); !st) return st;
  if (auto st = db->ExecScript(kSchema); !st) {
    // A rollback failure is only logged, so the caller gets the error that caused it.
    if (auto rb = Rollback(*db); !rb)
      LOG_ERROR(Log(), "failed to end transaction ({})", rb.error());
    return st;
  }
  if (auto st = Commit(*db); !st) {
    (void)Rollback(*db);
    return st;
  }
  // Comes after the commit because SQLite does not change the journal mode inside a transaction.
  db->UseTruncateJournal();
  return Ok();
}

Status activityDb::InsertActivityCache(const std::vector<ActivityCtx>& records) {
  std::lock_guard lock(mu_);
  return ExecSql<ActivityCtx>(records, kInsert, [](Statement& stmt, const ActivityCtx& a) {
    // The values must follow the placeholders in kInsert; a.ID is not bound, so SQLite assigns the
    // id.
    return stmt.Exec(a.Level, FormatLogTime(a.LogTime), a.Actor, a.Event, a.MarshalDisplayArgs());
  });
}

Status activityDb::DeleteActivityCache(const std::vector<uint64_t>& ids) {
  std::lock_guard lock(mu_);
  return ExecSql<uint64_t>(ids, kDelete, [](Statement& stmt, const uint64_t& id) {
    return stmt.Exec(static_cast<int64_t>(id));
  });
}

Rows<ActivityCtx> activityDb::ListActivityCache(int limit) {
  std::lock_guard lock(mu_);
  Rows<ActivityCtx> out;
  // Unreadable rows can never be sent: they are deleted and do not count
  // against the limit, so a run of them cannot pass for an empty cache and
  // hold back every record queued behind it. Pages go by id, so a row whose
  // deletion fails is still passed.
  std::vector<uint64_t> unreadable;
  // The lowest possible start lets `id > ?` match negative ids too.
  int64_t after = std::numeric_limits<int64_t>::min();
  // Asks again while pages come back full and records are still wanted. With limit 3 and row 2
  // unreadable, the first page reads ids 1 to 3 and keeps two, and the second asks for one and
  // reads id 4. A limit of zero or less runs no query.
  for (bool full_page = true; full_page && std::ssize(out.rows) < limit;) {
    const int64_t want = limit - std::ssize(out.rows);
    int64_t read = 0;
    out.status = runQuery(handle().get(), path(), kList, [&](Statement& stmt) -> Status {
      if (auto st = stmt.BindAll(after, want); !st) return st;
      // The increment also runs on `continue`, so `read` counts unreadable rows too; otherwise a
      // full page containing one would look like the end of the table.
      for (;; ++read) {
        auto row = stmt.Next();
        if (!row) return Fail(row.error());
        if (!*row) return Ok();
        auto record = ReadRecord(stmt);
        if (!record) return Fail(record.error());
        // Moves on before the row is judged, so the next page starts past unreadable rows as well.
        after = stmt.Int64(0).value_or(after);
        if (!record->has_value()) {
          unreadable.push_back(static_cast<uint64_t>(after));
          continue;
        }
        out.rows.push_back(std::move(**record));
      }
    });
    // Records already collected stay in `out` beside the error, and unreadable rows found so far
    // are still deleted below.
    if (!out.status) break;
    full_page = read == want;
  }
  if (!unreadable.empty()) {
    // Runs ExecSql directly because DeleteActivityCache would lock mu_ again, and std::mutex is
    // not recursive. A failure is only logged, since the list itself is still valid.
    auto del = ExecSql<uint64_t>(unreadable, kDelete, [](Statement& stmt, const uint64_t& id) {
      return stmt.Exec(static_cast<int64_t>(id));
    });
    if (!del) LOG_ERROR(Log(), "DeleteActivityCache: {}", del.error());
  }
  return out;
}

activityDb& GetActivityDb() {
  static activityDb* instance = new activityDb();  // lives as long as the process
  return *instance;
}

}  // namespace dz::db
