/*
 * Speaks the client side of the sign-in protocol as strict question and answer: roundTrip sends
 * one JSON frame and reads one back. The handshake makes four such exchanges in plain frames and,
 * once both sides have accepted each other, adds an encrypting stage to pipe_ that later calls
 * pass through. Its steps are decoded by StepOutcome and actions by ActionOutcome, because the two
 * kinds of answer carry their error in different places. A refusal by the server comes back as an
 * Outcome, while a failed Result means that the exchange itself broke down or the server's proof
 * did not hold.
 */
#include "tools/signin_client/client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "lib/crypto/encoding.h"
#include "lib/crypto/wipe.h"
#include "lib/ipc/records.h"
#include "lib/ipc/socket.h"
#include "lib/srp/password.h"
#include "lib/srp/srp.h"

namespace dz::signin {

namespace {

// Hashes the three parts as one run of bytes and returns the raw digest, not hex. Part boundaries
// leave no trace: "ab","c","" gives the same digest as "a","bc","". Any failing OpenSSL call cuts
// the chain short and yields an empty string.
std::string Sha256(std::string_view a, std::string_view b, std::string_view c) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestUpdate(ctx, c.data(), c.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out, &len) == 1;
  EVP_MD_CTX_free(ctx);
  // An empty proof is refused by the server like a wrong one.
  std::string digest = ok ? std::string(reinterpret_cast<char*>(out), len) : std::string();
  OPENSSL_cleanse(out, sizeof(out));
  return digest;
}

Result<std::string> TextField(const Json& answer, std::string_view key) {
  std::string value;
  JsonReader r(answer);
  r.Field(key, value);
  if (!r.status()) return Fail(r.status().error());
  return value;
}

// Wipes the secrets of one handshake whatever path it leaves by.
struct Secrets {
  std::string key;
  ~Secrets() { crypto::Wipe(key); }
};

}  // namespace

const Error& ErrServerNotProved() {
  static const Error e = Error::Sentinel("server proof rejected");
  return e;
}

// Handshake answers keep code and reason in a top-level "error" object. The reader's status is not
// looked at, so this returns a plain Outcome whose success starts out false.
Outcome StepOutcome(const Json& answer) {
  Outcome o;
  JsonReader r(answer);
  r.Field("success", o.success);
  if (const Json* err = FindField(answer, "error"); err != nullptr && err->is_object()) {
    JsonReader(*err).Field("code", o.code).Field("reason", o.reason);
  }
  return o;
}

// Unlike a handshake step, an action reports its refusal inside "data", so "data" is copied first
// and code and reason are then read from that copy.
Result<Outcome> ActionOutcome(const Json& answer) {
  Outcome o;
  JsonReader r(answer);
  r.Field("success", o.success);
  if (!r.status()) return Fail(r.status().error());
  if (const Json* d = FindField(answer, "data")) o.data = *d;
  if (!o.success && o.data.is_object()) {
    JsonReader(o.data).Field("code", o.code).Field("reason", o.reason);
  }
  return o;
}

Result<std::unique_ptr<Client>> Client::Connect(const std::string& socket_path) {
  auto conn = ipc::Dial(socket_path);
  if (!conn) return Fail(conn.error());
  return std::make_unique<Client>(std::move(*conn));
}

// The three members form a chain of references: pipe_ uses framing_, which uses the connection.
// They must stay declared in this order in the class, so that each is built after, and destroyed
// before, what it refers to. The parameter is already moved from here, hence *conn_.
Client::Client(std::unique_ptr<ipc::Connection> conn)
    : conn_(std::move(conn)), framing_(*conn_), pipe_(framing_) {}

Result<Json> Client::roundTrip(const OrderedJson& request) {
  std::string text = ToJsonText(request);
  Status sent = pipe_.Write(text);
  // Wiped before the result is checked, so that a failed write does not leave the request text
  // behind.
  crypto::Wipe(text);
  if (!sent) return Fail(sent.error());
  auto frame = pipe_.Read();
  if (!frame) return Fail(frame.error());
  // A read can succeed and still hold no frame: that is the end of the stream, reported apart from
  // a read error.
  if (!*frame) return Fail(Error("connection closed by the server"));
  auto answer = ParseJson(**frame);
  crypto::Wipe(**frame);
  if (!answer) return Fail(answer.error());
  if (!answer->is_object()) return Fail(Error("answer is not a JSON object"));
  return answer;
}

Result<Outcome> Client::Auth(std::string_view username, std::string_view password) {
  return handshake(username, password, srp::PasswordX);
}

Result<Outcome> Client::Auth(std::string_view username, std::string_view password,
                             const PasswordHash& hash) {
  return handshake(username, password, hash);
}

Result<Outcome> Client::handshake(std::string_view username, std::string_view password,
                                  const PasswordHash& hash) {
  // Step 1: the user's salt, id and password scheme.
  OrderedJson auth = {{"action", "auth"}, {"data", {{"username", std::string(username)}}}};
  auto sync = roundTrip(auth);
  if (!sync) return Fail(sync.error());
  Outcome step = StepOutcome(*sync);
  if (!step.success) return step;
  auto salt = ipc::BytesFromJson(*sync, "s_base64");
  auto user_id = TextField(*sync, "user_id");
  auto hash_type = TextField(*sync, "hash_type");
  auto hash_meta = TextField(*sync, "hash_meta");
  // All four fields are needed further on: the scheme, its parameters and the salt for x, and the
  // salt and user id again for M.
  if (!salt || !user_id || !hash_type || !hash_meta) return Fail(Error("malformed sync answer"));

  auto x =
      hash(*hash_type, *hash_meta, password,
           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(salt->data()), salt->size()));
  if (!x) return Fail(x.error());
  srp::BigNum k;
  // Multiplier and group are constants of this protocol, not values taken from the server's
  // answer; both sides must use the same ones to reach the same key.
  srp::BigNum::ParseHex(srp::kSignInMultiplierHex, k);
  auto engine = srp::newSRP(false, srp::GetGroup(srp::kSignInGroupId), *x, &k);
  if (!engine) return Fail(engine.error());

  // Step 2: A for B.
  std::string a = engine->EphemeralPublic().Bytes();
  auto exchanged = roundTrip({{"A_base64", ipc::BytesToJson(a)}});
  if (!exchanged) return Fail(exchanged.error());
  step = StepOutcome(*exchanged);
  if (!step.success) return step;
  auto b = ipc::BytesFromJson(*exchanged, "B_base64");
  if (!b) return Fail(b.error());

  // Step 3: the client proves K with H(A | M | K); the server answers M.
  // A B the client cannot use still gets a (useless) proof, so that the
  // server's step answers and the connection stays in step.
  Secrets secrets;
  // Both stay empty if B is refused or the key or M cannot be computed; step 4 relies on an empty
  // m to mean "not proved".
  std::string m, proof;
  if (engine->SetOthersPublic(srp::BigNum::FromBytes(*b))) {
    auto key = engine->Key();
    if (key) secrets.key = *key;
    // M is computed over the user id from step 1, not the name that was typed in. A missing key is
    // passed on as an error, so the one test below covers both failures.
    auto mm = key ? engine->M(*salt, *user_id) : Result<std::string>(Fail(key.error()));
    if (mm) {
      m = *mm;
      proof = Sha256(a, m, secrets.key);
    }
  }
  auto challenged = roundTrip({{"M_base64", ipc::BytesToJson(proof)}});
  if (!challenged) return Fail(challenged.error());
  step = StepOutcome(*challenged);
  if (!step.success) return step;
  auto server_m = ipc::BytesFromJson(*challenged, "server_M_base64");
  if (!server_m) return Fail(server_m.error());

  // Step 4: tell the server whether its proof holds.
  bool proved = !m.empty() && server_m->size() == m.size() &&
                CRYPTO_memcmp(server_m->data(), m.data(), m.size()) == 0;
  auto checked = roundTrip({{"check", proved}});
  if (!checked) return Fail(checked.error());
  step = StepOutcome(*checked);
  // Tested after the exchange, so the server has heard the rejection, and before step.success, so
  // that no answer of the server can hide a failed proof.
  if (!proved) return Fail(ErrServerNotProved());
  if (!step.success) return step;

  // The answer to "check" was still a plain frame, so the stage may be added only after reading
  // it. The key cannot be missing here: a proved server implies a non-empty m, which needed the
  // key.
  auto stage = ipc::EncryptedChannel::New(secrets.key);
  if (!stage) return Fail(stage.error());
  pipe_.AddPipe(std::move(*stage));
  return step;
}

Result<Outcome> Client::Call(std::string_view action, const OrderedJson& data) {
  auto answer = roundTrip({{"action", std::string(action)}, {"data", data}});
  if (!answer) return Fail(answer.error());
  return ActionOutcome(*answer);
}

Result<Outcome> Client::GetRandomKey(std::string_view username) {
  return Call("get_random_key", {{"username", std::string(username)}});
}
Result<Outcome> Client::CheckWebsocketConnected() { return Call("check_websocket_connected"); }
Result<Outcome> Client::CheckMasterKey() { return Call("check_master_key"); }
Result<Outcome> Client::SetConnected(bool connected) {
  return Call("set_connected", {{"connected", connected}});
}
Result<Outcome> Client::CheckLogin(uint64_t process_id) {
  return Call("check_login", {{"process_id", process_id}});
}
// The time goes out in milliseconds although the field on the wire, "log_time", does not name the
// unit.
Result<Outcome> Client::AddActivity(const Activity& a) {
  return Call("add_activity", {{"level", a.level},
                               {"log_time", a.log_time_ms},
                               {"actor", a.actor},
                               {"event", a.event},
                               {"display_args", a.display_args}});
}

Result<Outcome> Client::GetUserStatus(std::string_view username) {
  return Call("get_user_status", {{"username", std::string(username)}});
}

// Only the general code looks at the reason, and only at its start: "activity not stored: disk
// full" gives the sentence about the record, other text the one about the log.
std::string ReasonInWords(int code, std::string_view reason) {
  switch (code) {
    case ipc::kCodeOk:
      return {};
    case ipc::kCodeGeneral:
      return reason.starts_with("activity not stored") ? "the agent could not store the record"
                                                       : "the agent failed inside (see its log)";
    case ipc::kCodeMalformed:
      return "the agent could not read the request";
    case ipc::kCodeChallengeFailed:
      return "wrong password";
    case ipc::kCodeActionRequires:
      return "this action needs a signed-in session first";
    case ipc::kCodeUserForbidden:
      return "not allowed to sign in here, or unknown to the directory";
    case ipc::kCodeLookupTimeout:
      return "the directory did not answer in time (it is unreachable, or the device is not "
             "approved yet) and no offline copy of the user is stored";
    case ipc::kCodeUnknownStatus:
      return "the directory gave the user a status this agent does not know";
    case ipc::kCodeUserDisabled:
      return "the user is disabled in the directory";
    case ipc::kCodeUserStaged:
      return "the user is staged in the directory and cannot sign in yet";
    case ipc::kCodePasswordPending:
      return "the user's password is still to be set";
    case ipc::kCodePasswordExpired:
      return "the user's password has expired";
    default:
      return "an error code this client does not know";
  }
}

}  // namespace dz::signin
