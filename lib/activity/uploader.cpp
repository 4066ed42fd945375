/*
 * Moves cached activity entries to the cloud session in batches. Run waits for a connection and
 * for the pending flag, lists one batch under the flag's mutex and passes it to uploadActivity,
 * which sends it and deletes it only after a WriteVerdict reports the write. The flag stays up
 * while listings return rows, so a backlog drains one batch per period.
 */
#include "lib/activity/uploader.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/ranges.h>

#include "lib/activity/activity_log.h"
#include "lib/protocol/channels.h"

namespace dz::activity {
namespace {

// The record with its field names, for the log line of a record that cannot
// be converted.
std::string Describe(const db::ActivityCtx& r) {
  return fmt::format(
      "db.ActivityCtx{{ID:{}, Level:{}, LogTime:\"{}\", Actor:{:?}, Event:{:?}, "
      "DisplayArgs:[]string{{{}}}}}",
      r.ID, r.Level, db::FormatLogTime(r.LogTime), r.Actor, r.Event,
      fmt::join(r.DisplayArgs, ", "));
}

// Where the send loop's verdict on one envelope arrives. Shared with the
// callback, which may run after the waiter has given up.
class WriteVerdict {
 public:
  void Deliver(bool written) {
    {
      std::lock_guard lock(mu_);
      // The first verdict stands; a later one is ignored.
      if (verdict_) return;
      verdict_ = written;
    }
    cv_.notify_all();
  }
  // The verdict, or false when `ctx` ends first.
  bool Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    WaitOn(cv_, lock, &ctx, std::nullopt, [this] { return verdict_.has_value(); });
    // The stored verdict decides, not the result of the wait, so a write reported just as `ctx`
    // ends still counts.
    return verdict_.value_or(false);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<bool> verdict_;
};

}  // namespace

const Error& ErrBatchNotWritten() {
  static const Error err =
      Error::Sentinel("activity batch dropped before it was written to the connection");
  return err;
}

Uploader::Uploader(db::activityDb& cache, atomicSetter& pending, utils::FlagWatcher& flags,
                   SendFn send, Duration period)
    : cache_(cache), pending_(pending), flags_(flags), send_(std::move(send)), period_(period) {}

Status Uploader::uploadActivity(const std::vector<db::ActivityCtx>& records, const Context& ctx) {
  std::vector<uint64_t> ids;
  OrderedJson messages = OrderedJson::array();
  for (const auto& record : records) {
    // The id is noted before the conversion, so an entry that cannot be converted is deleted with
    // its batch. Otherwise it would return in later listings and take up room there.
    ids.push_back(record.ID);
    auto message = ToMessage(record);
    if (!message) {
      LOG_ERROR(Log(), "convert to activity message failed: {}", Describe(record));
      continue;
    }
    messages.push_back(protocol::ToJson(*message));
  }

  auto verdict = std::make_shared<WriteVerdict>();
  Status st = send_(protocol::kChannelLog, messages,
                    [verdict](bool written) { verdict->Deliver(written); });
  // After a failed send the callback will not come, so the wait is skipped.
  if (st && !verdict->Wait(ctx)) st = Fail(ErrBatchNotWritten());
  if (!st) {
    LOG_ERROR(Log(), "upload activity failed: {}", st.error());
    return st;
  }
  // Entries that could not be deleted stay cached and are sent again.
  if (auto del = cache_.DeleteActivityCache(ids); !del) {
    LOG_ERROR(Log(), "DeleteActivityCache: {}", del.error());
  }
  return st;
}

void Uploader::Run(const Context& ctx) {
  while (!ctx.Done()) {
    if (!flags_.Wait(utils::kFlagConnected, true, &ctx, Duration(-1))) return;
    if (!pending_.Wait(ctx)) return;
    std::vector<db::ActivityCtx> batch;
    auto listed = pending_.Fetch([&]() -> Result<bool> {
      auto rows = cache_.ListActivityCache(kUploadBatchSize);
      if (!rows.status) return Fail(rows.status.error());
      batch = std::move(rows.rows);
      // With 250 entries cached, three listings give 100, 100 and 50 and keep the flag up; the
      // fourth is empty and lowers it.
      return !batch.empty();
    });
    if (!listed) {
      LOG_ERROR(Log(), "ListActivityCache: {}", listed.error());
      if (ctx.WaitFor(period_)) return;
      continue;
    }
    // No pause is needed: the flag is down now, and the next pending_.Wait blocks.
    if (batch.empty()) continue;
    (void)uploadActivity(batch, ctx);
    // The pause follows a failed upload too, which spaces out the retries.
    if (ctx.WaitFor(period_)) return;
  }
}

void RunUploader(const Context& session_ctx, WaitGroup& group, SendFn send) {
  LOG_INFO(Log(), "[activity upload thread] start");
  Uploader(db::GetActivityDb(), PendingActivity(), utils::Flags(), std::move(send))
      .Run(session_ctx);
  LOG_INFO(Log(), "[activity upload thread] stop");
  // Comes last, when the Uploader is already destroyed.
  group.Done();
}

}  // namespace dz::activity
