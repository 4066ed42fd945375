/*
 * Answers the actions of the sign-in socket. NewRouter makes one handler object per action name; a
 * Handle that takes fields reads them from the request's JSON, calls the collaborator it was built
 * with, if it has one, and wraps the outcome in a Response. A request that does not parse is
 * answered before any collaborator is called. GetRandomKeyHandler alone carries state from one
 * call to the next: Handle counts a request in and AfterHandle counts it out, so the two must be
 * called in pairs.
 */
#include "lib/ipc/handler/handler.h"

#include "lib/crypto/keys.h"
#include "lib/crypto/wipe.h"
#include "lib/db/random_db.h"
#include "lib/ipc/ipc_log.h"
#include "lib/logger/error_report.h"

namespace dz::ipc::handler {

namespace {

constexpr std::string_view kRequestError = "request error";

// The request data as an object of the handler's record; a wrong type of any
// field fails it.
Result<const Json*> AsObject(const Json& data) {
  if (!data.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into request", data.type_name()));
  }
  // Points into the caller's data, so the result must not outlive the request.
  return &data;
}

Response Success(OrderedJson data = OrderedJson::object()) {
  Response r;
  r.SetData(true, std::move(data));
  return r;
}

}  // namespace

Result<std::unique_ptr<crypto::Protector>> getMasterEncryptedKey() {
  auto sealed = db::GetRandomDb().RandomKeyByMaster();
  if (!sealed) return Fail(sealed.error());
  // The view borrows the bytes of sealed, which must stay alive until MasterDecrypt returns. The
  // explicit length lets the value contain zero bytes.
  std::string_view value(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return crypto::MasterDecrypt(value);
}

Response GetRandomKeyHandler::Handle(const Json& data) {
  // Held for the whole call, so of two first requests arriving together one loads the key and the
  // other finds it in randomKey_.
  std::lock_guard guard(mux_);
  // Counted before any return, because AfterHandle counts down without looking at whether the
  // request was refused.
  ++refCnt_;
  std::string username;  // the answer is the same for every user
  auto obj = AsObject(data);
  Status parsed =
      obj ? JsonReader(**obj).Field("username", username).status() : Status(Fail(obj.error()));
  if (!parsed) {
    LOG_ERROR(Log(), "Fail to parse request ({})", parsed.error());
    return Response::Refusal(kCodeMalformed, std::string(kRequestError));
  }
  // Overlapping requests share one loaded key. A failed load leaves randomKey_ null, so the next
  // request tries again.
  if (!randomKey_) {
    auto loaded =
        load_ ? load_()
              : Result<std::unique_ptr<crypto::Protector>>(Fail(Error("no random key source")));
    if (!loaded) {
      LOG_ERROR(Log(), "getMasterEncryptedKey ({})", loaded.error());
      return Response::Refusal(kCodeGeneral, "db access error");
    }
    randomKey_ = std::move(*loaded);
  }
  auto text = randomKey_->NewBase64String();
  if (!text) {
    LOG_ERROR(Log(), "getMasterEncryptedKey ({})", text.error());
    return Response::Refusal(kCodeGeneral, "internal error");
  }
  // The JSON library copies the text into the response; that copy is the one
  // the connection writes, and the protected view is wiped by AfterHandle.
  OrderedJson result = OrderedJson::object();
  result["key"] = std::string(*text);
  return Success(std::move(result));
}

void GetRandomKeyHandler::AfterHandle(Response& response) {
  // get_ptr yields the string inside the response itself, so the wipe reaches that text and not a
  // copy; this must therefore run after the response is written. contains goes first because
  // operator[] would add a missing key. A refusal has no "key" and is left alone.
  if (auto* key = response.data.is_object() && response.data.contains("key")
                      ? response.data["key"].get_ptr<std::string*>()
                      : nullptr) {
    crypto::Wipe(*key);
  }
  std::lock_guard guard(mux_);
  // With two requests in flight the count is 2: the first call sees 2 and keeps the key, the
  // second sees 1 and destroys it. A call at 0 changes nothing, where a plain decrement would wrap
  // the unsigned count.
  uint32_t before = refCnt_;
  if (refCnt_ > 0) --refCnt_;
  if (before == 1 && randomKey_) {
    // Needs the object, so it runs before reset gives it up.
    crypto::DestroyProtector(*randomKey_);
    randomKey_.reset();
  }
}

bool GetRandomKeyHandler::holdsKey() {
  std::lock_guard guard(mux_);
  return randomKey_ != nullptr;
}

uint32_t GetRandomKeyHandler::refCnt() {
  std::lock_guard guard(mux_);
  return refCnt_;
}

Response CheckWebsocketConnectedHandler::Handle(const Json&) {
  return Success({{"ready", flags_.Get(utils::kFlagConnected)}});
}

Response CheckMasterKeyHandler::Handle(const Json&) {
  // Without a present_ function the answer is false, as calling an empty std::function would
  // throw.
  return Success({{"ready", present_ && present_()}});
}

Response SetConnectedHandler::Handle(const Json& data) {
  bool connected = false;
  auto obj = AsObject(data);
  Status parsed =
      obj ? JsonReader(**obj).Field("connected", connected).status() : Status(Fail(obj.error()));
  if (!parsed) {
    LOG_ERROR(Log(), "Fail to parse request ({})", parsed.error());
    return Response::Refusal(kCodeMalformed, std::string(kRequestError));
  }
  LOG_INFO(Log(), "===== setconnected!!!! {}", connected);
  // One deadline covers both waits below. With a bound of 30 s, a first wait of 20 s leaves 10 s
  // for the second. Without bound_ the deadline is not used.
  Clock::time_point deadline = Clock::now() + (bound_ ? bound_() : Duration(-1));
  bool bounded = static_cast<bool>(bound_);
  auto wait = [&](int flag, bool want) {
    // A spent deadline gives zero and not a negative duration, because -1 is what the unbounded
    // case passes.
    Duration left = bounded ? std::max(Duration::zero(), deadline - Clock::now()) : Duration(-1);
    return flags_.Wait(flag, want, &ctx_, left);
  };
  bool done;
  if (connected) {
    flags_.Set(false, {utils::kFlagDisconnectedMock});
    done = wait(utils::kFlagConnected, true);
  } else {
    // Waits for a connection first: if the flag were already false, the last wait would end at
    // once without a connection having been dropped. If this wait fails, the mock flag stays as it
    // was and close_ is not called.
    done = wait(utils::kFlagConnected, true);
    if (done) {
      // Set before close_, so that code reacting to the close already finds the flag set.
      flags_.Set(true, {utils::kFlagDisconnectedMock});
      if (close_) close_();
      done = wait(utils::kFlagConnected, false);
    }
  }
  if (!done) {
    LOG_WARNING(Log(), "===== setconnected!!!! {} timed out", connected);
    return Response::Refusal(kCodeGeneral, "set connected timeout");
  }
  LOG_INFO(Log(), "===== setconnected!!!! {} done", connected);
  return Success();
}

Response CheckLoginHandler::Handle(const Json& data) {
  uint64_t process_id = 0;
  auto obj = AsObject(data);
  Status parsed =
      obj ? JsonReader(**obj).Field("process_id", process_id).status() : Status(Fail(obj.error()));
  if (!parsed) {
    LOG_ERROR(Log(), "Fail to parse request ({})", parsed.error());
    return Response::Refusal(kCodeMalformed, std::string(kRequestError));
  }
  LOG_INFO(Log(), "ProcessId={}", process_id);
  logger::NotifyErrorFired();
  return Success();
}

Result<db::ZonedTime> LogTimeFromMillis(int64_t millis) {
  using namespace std::chrono;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2262); a day is
  // kept free at either end for the zone offset of the stored local time.
  constexpr int64_t kLimit =
      duration_cast<milliseconds>(WallClock::duration::max() - days(1)).count();
  // Checked before the conversion, because milliseconds become nanoseconds by a factor of
  // 1,000,000 and a large value would overflow 64 bits. The limit works out at 9223285636854, so
  // that value passes and 9223285636855 is refused, and likewise below zero.
  if (millis < -kLimit || millis > kLimit) {
    return Fail(Errorf("log_time {} out of range", millis));
  }
  return db::ZonedTime::Local(WallTime(milliseconds(millis)));
}

Response AddActivityHandler::Handle(const Json& data) {
  int level = 0;
  int64_t log_time = 0;
  db::ActivityCtx record;
  auto obj = AsObject(data);
  Status parsed = obj ? JsonReader(**obj)
                            .Field("level", level)
                            .Field("log_time", log_time)
                            .Field("actor", record.Actor)
                            .Field("event", record.Event)
                            .Field("display_args", record.DisplayArgs)
                            .status()
                      : Status(Fail(obj.error()));
  // A time out of range is turned into a parse failure, so both kinds of bad request share the
  // answer below.
  if (parsed) {
    auto when = LogTimeFromMillis(log_time);
    if (when) {
      record.LogTime = *when;
    } else {
      parsed = Fail(when.error());
    }
  }
  if (!parsed) {
    LOG_ERROR(Log(), "Fail to parse request ({})", parsed.error());
    // Unlike the other handlers' refusals, this answer has an empty data object, with no code or
    // reason.
    Response r;
    r.SetData(false, OrderedJson::object());
    return r;
  }
  record.ID = 0;
  record.Level = level;
  if (!add_) return Response::Refusal(kCodeGeneral, "internal error");
  if (Status st = add_(record); !st) {
    return Response::Refusal(kCodeGeneral, fmt::format("activity not stored: {}", st.error()));
  }
  return Success();
}

namespace {

// The longest name asked about: a local account name is far shorter, and a
// bound keeps an operator's typo from walking the stores with megabytes.
constexpr size_t kMaxQueriedName = 256;

OrderedJson OptionalJson(const std::optional<bool>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

Response GetUserStatusHandler::Handle(const Json& data) {
  std::string username;
  auto obj = AsObject(data);
  Status parsed =
      obj ? JsonReader(**obj).Field("username", username).status() : Status(Fail(obj.error()));
  // The length is in bytes: 256 passes, 257 does not. The error gives only the size, which keeps a
  // huge name or a NUL out of the log.
  if (parsed && (username.empty() || username.size() > kMaxQueriedName ||
                 username.find('\0') != std::string::npos)) {
    parsed = Fail(Errorf("username of {} bytes", username.size()));
  }
  if (!parsed) {
    LOG_ERROR(Log(), "Fail to parse request ({})", parsed.error());
    return Response::Refusal(kCodeMalformed, std::string(kRequestError));
  }
  if (!lookup_) return Response::Refusal(kCodeGeneral, "internal error");
  LOG_INFO(Log(), "get_user_status {}", username);
  const UserStatusReport r = lookup_(username);
  // An unknown row and an absent one both make the row's own fields null, so the report's defaults
  // "" and 0 are not shown as facts. verifier_row still tells the two apart: null for unknown,
  // false for absent.
  const bool row = r.verifier_row.value_or(false);
  OrderedJson out = OrderedJson::object();
  out["verifier_row"] = OptionalJson(r.verifier_row);
  out["user_status"] = row ? OrderedJson(r.user_status) : OrderedJson(nullptr);
  out["version"] = row ? OrderedJson(r.version) : OrderedJson(nullptr);
  out["synced_at"] =
      row && r.synced_at ? OrderedJson(FormatRfc3339(*r.synced_at)) : OrderedJson(nullptr);
  out["account_exists"] = OptionalJson(r.account_exists);
  out["account_enabled"] = OptionalJson(r.account_enabled);
  return Success(std::move(out));
}

// The handlers keep a reference to deps.flags, so the FlagWatcher must outlive the router; the
// other collaborators are copied. The leading bool is true for the one route that needs
// authentication. Each handler is shared by all connections, which is what makes the request count
// in GetRandomKeyHandler work.
Router NewRouter(const HandlerDeps& deps) {
  Router routes;
  routes["get_random_key"] = {true, std::make_shared<GetRandomKeyHandler>(deps.load_random_key)};
  routes["check_websocket_connected"] = {
      false, std::make_shared<CheckWebsocketConnectedHandler>(deps.flags)};
  routes["check_master_key"] = {false,
                                std::make_shared<CheckMasterKeyHandler>(deps.master_key_present)};
  routes["set_connected"] = {
      false, std::make_shared<SetConnectedHandler>(deps.flags, deps.close_cloud_connection,
                                                   deps.set_connected_bound, deps.ctx)};
  routes["check_login"] = {false, std::make_shared<CheckLoginHandler>()};
  routes["add_activity"] = {false, std::make_shared<AddActivityHandler>(deps.add_to_cache)};
  routes["get_user_status"] = {false, std::make_shared<GetUserStatusHandler>(deps.user_status)};
  return routes;
}

}  // namespace dz::ipc::handler
