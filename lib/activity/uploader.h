// The activity uploader: inside every cloud session, sends the cached entries
// to the directory on the channel "log", at most 100 per minute, oldest first.
//
// A batch leaves the cache only once the session's send loop has written it to
// the connection. A batch that the session drops unsent (the session ended
// while it waited in the send buffer, or no session was armed) stays cached and
// goes out with a later session; the directory may then see a batch twice,
// never miss one.
//
// Thread safety: one uploader runs per cloud session on a thread of its own;
// it is the only reader and deleter of cached entries. The seams it is given
// must be callable from that thread.

#ifndef DZ_ACTIVITY_UPLOADER_H_
#define DZ_ACTIVITY_UPLOADER_H_

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "lib/activity/activity.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/db/activity_db.h"
#include "lib/utils/flags.h"

namespace dz::activity {

// Called exactly once for an envelope the session accepted: true after the
// send loop wrote it to the connection, false when it was dropped unsent.
using WrittenFn = std::function<void(bool written)>;

// Queues one envelope on the cloud session (the conversation's buffered send
// with a completion callback). An error means the envelope was not queued and
// `written` will not be called.
using SendFn =
    std::function<Status(std::string_view channel, const OrderedJson& payload, WrittenFn written)>;

// "activity batch dropped before it was written to the connection"
const Error& ErrBatchNotWritten();

inline constexpr int kUploadBatchSize = 100;
inline constexpr Duration kUploadPeriod = std::chrono::seconds(60);

class Uploader {
 public:
  Uploader(db::activityDb& cache, atomicSetter& pending, utils::FlagWatcher& flags, SendFn send,
           Duration period = kUploadPeriod);

  // The upload loop of one session; returns when `ctx` ends.
  void Run(const Context& ctx);

  // Sends one batch and, once it was written, deletes every id of it (those
  // of entries that could not be converted included). Waits for the write
  // until `ctx` ends.
  Status uploadActivity(const std::vector<db::ActivityCtx>& records, const Context& ctx);

 private:
  db::activityDb& cache_;
  atomicSetter& pending_;
  utils::FlagWatcher& flags_;
  SendFn send_;
  Duration period_;
};

// The uploader of one session over the process-wide cache, pending flag and
// flags: logs its start and stop and marks `group` done when it returns.
void RunUploader(const Context& session_ctx, WaitGroup& group, SendFn send);

}  // namespace dz::activity

#endif  // DZ_ACTIVITY_UPLOADER_H_
