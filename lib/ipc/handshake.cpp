/*
 * Runs the server side of the SRP sign-in on one channel. srpHandshake calls syncData,
 * exchangePartialKey, challengeKey and doubleCheck in that order and returns the session key only
 * when all four pass. syncData obtains the user record, from the broker or on a timeout from the
 * local databases, and its salt and verifier feed the later steps. Each step fills a StepResponse
 * that is sent when the step returns, so the client has its answer before the next frame is read.
 * The SRP engine is local to one call; concurrent handshakes share just deps_.
 */
#include "lib/ipc/handshake.h"

#include <chrono>
#include <utility>

#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/ipc/ipc_log.h"
#include "lib/ipc/server.h"
#include "lib/srp/srp.h"
#include "lib/user/platform/platform.h"

namespace dz::ipc {

using user_context::UserCtx;

namespace {

// In seconds; used when no login_timeout_seconds function is given.
constexpr int64_t kDefaultLoginTimeout = 5;

// A step's request: the frame as a JSON object. End of stream reads as an
// empty frame, which does not parse.
Result<Json> ParseStep(const std::optional<std::string>& frame) {
  auto parsed = ParseJson(frame ? *frame : std::string());
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into request", parsed->type_name()));
  }
  return parsed;
}

std::string FrameText(const std::optional<std::string>& frame) { return frame ? *frame : ""; }

// One handshake answer, sent whatever path the step leaves by.
class StepResponse {
 public:
  // empty_extra lists the step's own fields with null or empty values, so a failing answer has the
  // same fields as a successful one.
  StepResponse(IChannel& channel, OrderedJson empty_extra) : channel_(channel) {
    r_.extra = std::move(empty_extra);
  }
  // Sends on scope exit, so a step must set its code before it returns, and channel must outlive
  // this object. A copy would send a second answer.
  ~StepResponse() { responseClient(ToJson(r_), channel_); }
  ResponseWithError& operator*() { return r_; }
  ResponseWithError* operator->() { return &r_; }

 private:
  IChannel& channel_;
  ResponseWithError r_;
};

// Reads a step's request frame; when the read fails, the step's answer says
// so and the error is logged under `failure`.
Result<std::optional<std::string>> ReadStepFrame(IChannel& channel, StepResponse& resp,
                                                 const BrokerErrors& errors,
                                                 std::string_view failure) {
  // Only a read error is handled here. End of stream comes back as an empty optional and passes
  // through, to be refused by ParseStep as malformed.
  auto frame = channel.Read();
  if (!frame) {
    LOG_ERROR(Log(), "{} ({})", failure, frame.error());
    resp->SetErrorCode(CodeOf(&frame.error(), errors), "read request failed");
    return Fail(frame.error());
  }
  return frame;
}

// `engine` is null when it could not be made (a zero verifier): B then stays
// empty and the next step fails to compute the key.
Status exchangePartialKey(srp::SRP* engine, IChannel& channel, const BrokerErrors& errors) {
  LOG_INFO(Log(), "srp: exchange partial key");
  // Made before the read, so that a failed read is answered too.
  StepResponse resp(channel, {{"B_base64", nullptr}});
  auto frame = ReadStepFrame(channel, resp, errors, "Failed to read key request");
  if (!frame) return Fail(frame.error());
  auto req = ParseStep(*frame);
  // A frame that is not an object and an A_base64 that cannot be decoded end in the same malformed
  // answer.
  auto a = req ? BytesFromJson(*req, "A_base64") : Result<std::string>(Fail(req.error()));
  if (!a) {
    LOG_ERROR(Log(), "Failed to parse key request ({}, {})", a.error(), FrameText(*frame));
    resp->SetErrorCode(kCodeMalformed, "parse request failed");
    return Fail(a.error());
  }
  srp::BigNum peer = srp::BigNum::FromBytes(*a);
  // A value the engine rejects ends the handshake before B is sent; B_base64 stays null.
  if (auto st = engine ? engine->SetOthersPublic(peer) : Status(Ok()); !st) {
    LOG_ERROR(Log(), "Failed to set other key ({})", st.error());
    resp->SetErrorCode(CodeOf(&st.error(), errors), "set partial key failed");
    return st;
  }
  resp->SetSuccess();
  resp->extra["B_base64"] = BytesToJson(engine ? engine->EphemeralPublic().Bytes() : "");
  return Ok();
}

Status challengeKey(srp::SRP* engine, const UserCtx& user, IChannel& channel,
                    const BrokerErrors& errors) {
  LOG_INFO(Log(), "srp: challenge key");
  StepResponse resp(channel, {{"server_M_base64", nullptr}});
  auto frame = ReadStepFrame(channel, resp, errors, "Fail to read challenge request failed");
  if (!frame) return Fail(frame.error());
  auto req = ParseStep(*frame);
  auto proof = req ? BytesFromJson(*req, "M_base64") : Result<std::string>(Fail(req.error()));
  if (!proof) {
    LOG_ERROR(Log(), "Fail to parse challenge request ({})", proof.error());
    resp->SetErrorCode(kCodeMalformed, "parse request failed");
    return Fail(proof.error());
  }
  // A null engine becomes an error here, so the code after this check may use engine freely. An
  // empty key counts as a failure as well.
  auto key = engine ? engine->Key() : Result<std::string>(Fail(Error("SRP engine not ready")));
  if (!key || key->empty()) {
    Error err = key ? Errorf("Fail to get server session key ({})", "empty key")
                    : Wrapf(key.error(), "Fail to get server session key ({})", key.error());
    LOG_ERROR(Log(), "{}", err);
    resp->SetErrorCode(kCodeGeneral, "get session key failed");
    return Fail(err);
  }
  // The parse result can be ignored: syncData has already passed this salt through
  // checkSrpNumbers.
  srp::BigNum salt;
  srp::BigNum::ParseHex(user.SrpSalt, salt);
  // The proof covers UserID and not the name typed at sign-in, which is why syncData sends user_id
  // to the client.
  auto m = engine->M(salt.Bytes(), user.UserID);
  if (!m) {
    LOG_ERROR(Log(), "Fail to generate challenge request ({})", m.error());
    resp->SetErrorCode(CodeOf(&m.error(), errors), "generate challenge failed");
    return Fail(m.error());
  }
  // A wrong password shows up here: the client derives a different key, so its proof does not
  // match.
  if (!engine->GoodClientProof(*proof)) {
    Error err("srp_server GoodClientProof failed");
    LOG_WARNING(Log(), "{}", err);
    resp->SetErrorCode(kCodeChallengeFailed, "challenge failed");
    return Fail(err);
  }
  resp->SetSuccess();
  // Sent only once the client has proved itself; on each failure above the field stays null.
  resp->extra["server_M_base64"] = BytesToJson(*m);
  return Ok();
}

Status doubleCheck(IChannel& channel, const BrokerErrors& errors) {
  LOG_INFO(Log(), "srp: double check");
  StepResponse resp(channel, OrderedJson::object());
  auto frame = ReadStepFrame(channel, resp, errors, "Fail to read challenge request failed");
  if (!frame) return Fail(frame.error());
  auto req = ParseStep(*frame);
  // Starts false, so only a value read from the client can let the step pass.
  bool check = false;
  if (req) {
    JsonReader r(*req);
    r.Field("check", check);
    // Moves the reader's error into req, so a bad frame and a bad field share the branch below.
    if (!r.status()) req = Fail(r.status().error());
  }
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse challenge request ({})", req.error());
    resp->SetErrorCode(kCodeMalformed, "parse request failed");
    return Fail(req.error());
  }
  // The client's verdict on server_M_base64. A well-formed false is a failed validation, not a
  // malformed request, and gets a different code.
  if (!check) {
    resp->SetErrorCode(kCodeGeneral, "srp validation failed");
    return Fail(Error("Client check srp failed"));
  }
  resp->SetSuccess();
  return Ok();
}

// The stored salt and verifier are hexadecimal text. One that does not parse
// would become 0 and fail the sign-in steps later for a reason that names
// neither the user nor the value: refuse it here, before the salt is sent.
Status checkSrpNumbers(const UserCtx& user, std::string_view username) {
  // Checks only that the text parses. A verifier of zero gets through here and is dealt with when
  // the engine is made.
  const std::pair<std::string_view, const std::string*> numbers[] = {
      {"salt", &user.SrpSalt}, {"verifier", &user.SrpVerifier}};
  for (const auto& [what, text] : numbers) {
    srp::BigNum parsed;
    if (!srp::BigNum::ParseHex(*text, parsed)) {
      return Fail(Errorf("malformed SRP {} in the record of user '{}'", what, username));
    }
  }
  return Ok();
}

}  // namespace

// A null err means no error. Forbidden is tested first, so it wins if an error matches both.
int CodeOf(const Error* err, const BrokerErrors& errors) {
  if (err == nullptr) return kCodeOk;
  if (Is(*err, errors.forbidden)) return kCodeUserForbidden;
  if (Is(*err, errors.timeout)) return kCodeLookupTimeout;
  return kCodeGeneral;
}

// Meant for a status that is not active: the active word has no branch here and would come back as
// unknown.
ErrorResult UserStatusError(std::string_view status) {
  if (status == user_context::kStatusDisabled) return {kCodeUserDisabled, "user disabled"};
  if (status == user_context::kStatusStaged) return {kCodeUserStaged, "user staged"};
  if (status == user_context::kStatusPasswordPending) {
    return {kCodePasswordPending, "user password pending"};
  }
  if (status == user_context::kStatusPasswordExpired) {
    return {kCodePasswordExpired, "user password expired"};
  }
  return {kCodeUnknownStatus, fmt::format("unknown user status ({})", status)};
}

Result<UserCtx> getUserInfo(std::string_view username) {
  LOG_INFO(Log(), "getUserInfo: {}", username);
  auto row = db::GetRandomDb().GetUser("", username);
  if (!row) {
    LOG_INFO(Log(), "GetUser: {}", row.error());
    return Fail(row.error());
  }
  // Looked up by the UserID of the first row, so a name without a row there never reaches the
  // verifier database.
  auto user = db::GetVerifierDb().GetByUserID(row->UserID);
  if (!user) {
    LOG_INFO(Log(), "GetByUserID ({})", user.error());
    return Fail(user.error());
  }
  return user;
}

Status checkSignInName(std::string_view username) {
  return user::platform::CheckDirectoryUserName(user::platform::GetUserInterface(), username);
}

Result<UserCtx> Handshake::lookup(std::string_view username) {
  // Fails closed: a refused name is forbidden, and a name that cannot be
  // checked is not signed in either.
  Status named =
      deps_.check_name ? deps_.check_name(username) : Status(Fail(Error("no sign-in name check")));
  if (!named) {
    // A refused name is replaced by the broker's forbidden error, which CodeOf maps to
    // kCodeUserForbidden. Other check errors go back as they are. Either way the broker is not
    // asked.
    if (!Is(named.error(), user::platform::ErrNameRefused())) return Fail(named.error());
    LOG_WARNING(Log(), "sign-in refused: {}", named.error());
    return Fail(deps_.errors.forbidden);
  }
  // Read on each lookup, so a changed setting applies from the next sign-in.
  int64_t seconds =
      deps_.login_timeout_seconds ? deps_.login_timeout_seconds() : kDefaultLoginTimeout;
  return deps_.broker.Request(username, std::chrono::seconds(seconds));
}

Result<UserCtx> Handshake::syncData(const Json& data, IChannel& channel) {
  LOG_INFO(Log(), "srp: sync data");
  StepResponse resp(channel,
                    {{"s_base64", nullptr}, {"user_id", ""}, {"hash_type", ""}, {"hash_meta", ""}});
  std::string username;
  JsonReader r(data);
  r.Field("username", username);
  // Null data is left to the reader's verdict; an array, string or number is refused by its type,
  // whatever the reader said.
  Status parsed =
      data.is_object() || data.is_null()
          ? r.status()
          : Status(Fail(Errorf("json: cannot unmarshal {} into authRequest", data.type_name())));
  if (!parsed) {
    LOG_ERROR(Log(), "Fail to parse auth request ({}, {})", parsed.error(), data.dump());
    resp->SetErrorCode(kCodeMalformed, "parse request failed");
    return Fail(parsed.error());
  }
  auto user = lookup(username);
  if (!user) {
    // Copied because user is overwritten by the local lookup. If that fails too, the client and
    // the caller still get the broker's timeout and not the local error.
    Error broker_err = user.error();
    // Only a timeout may fall back, and only with the verifier database ready. Any other broker
    // error, such as forbidden, is final, so a local record cannot override it.
    if (Is(broker_err, deps_.errors.timeout) && deps_.flags.Get(utils::kFlagVerifierDbReady)) {
      LOG_INFO(Log(), "fallback to get db user data");
      user = deps_.local_lookup ? deps_.local_lookup(username)
                                : Result<UserCtx>(Fail(Error("no local lookup")));
      if (!user) {
        LOG_WARNING(Log(), "login request failed with db ({})", user.error());
        resp->SetErrorCode(CodeOf(&broker_err, deps_.errors), "request server failed");
        return Fail(broker_err);
      }
    } else {
      LOG_WARNING(Log(), "login request failed ({})", broker_err);
      resp->SetErrorCode(CodeOf(&broker_err, deps_.errors), "request server failed");
      return Fail(broker_err);
    }
  }
  // Applies to broker and local records alike, and comes before the salt is filled in, so an
  // inactive user's answer carries a code and reason but a null s_base64.
  if (user->UserStatus != user_context::kStatusActive) {
    Error err = Errorf("user disabled ({})", username);
    LOG_INFO(Log(), "{}", err);
    ErrorResult status = UserStatusError(user->UserStatus);
    resp->SetErrorCode(status.code, std::move(status.reason));
    return Fail(err);
  }
  if (auto st = checkSrpNumbers(*user, username); !st) {
    LOG_ERROR(Log(), "{}", st.error());
    resp->SetErrorCode(kCodeGeneral, "invalid user record");
    return Fail(st.error());
  }
  resp->SetSuccess();
  resp->extra["s_base64"] = BytesToJson(srp::NumberFromString(user->SrpSalt).Bytes());
  resp->extra["user_id"] = user->UserID;
  resp->extra["hash_type"] = user->HashType;
  resp->extra["hash_meta"] = user->HashMeta;
  return user;
}

Result<std::string> Handshake::srpHandshake(const Json& data, IChannel& channel) {
  auto user = syncData(data, channel);
  if (!user) return Fail(user.error());
  srp::BigNum v;
  // The result needs no check, since syncData returns a user only after checkSrpNumbers has parsed
  // this text.
  srp::BigNum::ParseHex(user->SrpVerifier, v);
  srp::BigNum k;
  srp::BigNum::ParseHex(srp::kSignInMultiplierHex, k);
  // An engine error here (a zero verifier) is not final: B stays empty and
  // the challenge step fails to compute the key, each step answering itself.
  auto made = srp::newSRP(true, srp::GetGroup(srp::kSignInGroupId), v, &k);
  // Points into made, which must stay in scope until the key has been returned.
  srp::SRP* engine = made ? &*made : nullptr;
  if (auto st = exchangePartialKey(engine, channel, deps_.errors); !st) return Fail(st.error());
  if (auto st = challengeKey(engine, *user, channel, deps_.errors); !st) return Fail(st.error());
  if (auto st = doubleCheck(channel, deps_.errors); !st) return Fail(st.error());
  // engine cannot be null here, because challengeKey fails without one. The key is handed out only
  // after the client has confirmed the server's proof in doubleCheck.
  return engine->Key();
}

}  // namespace dz::ipc
