/*
 * Keeps a directory of devices and users in memory and on disk, answers what connected devices
 * send, and carries out the admin requests that inspect and steer it. A connection passes
 * Authenticate, is stored by Attach, feeds its messages to OnMessage and leaves through Detach,
 * while HandleAdmin routes each admin request to one private handler. Both sides share the maps,
 * the behaviour settings and the redirects under one mutex; methods whose names end in Locked
 * expect the caller to hold it. Device changes are appended to a journal that is folded into the
 * snapshot now and then, whereas a user change rewrites the snapshot at once. Received records go
 * to one file per device, and the newest of them also stay in memory.
 */
#include "tools/directory_emulator/directory.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <optional>

#include "lib/base/decimal.h"
#include "lib/base/file.h"
#include "lib/crypto/encoding.h"
#include "lib/protocol/channels.h"
#include "lib/protocol/messages.h"
#include "lib/protocol/user_info.h"
#include "lib/srp/password.h"
#include "lib/websocket/envelope.h"
#include "tools/directory_emulator/state_file.h"

namespace dz::emulator {

// One enrolled device. Enrolling the same uuid again replaces the whole object, so a reference to
// it is valid only while the mutex is held; code that works without the mutex keeps the uuid and
// looks the device up again.
struct Directory::Device {
  std::string tenant;
  std::string uuid;
  std::string public_key;  // SubjectPublicKeyInfo PEM
  std::string meta_key;    // the master key encrypted for the device, Base64
  std::string status;      // what "deviceStatus" answers
  int64_t connections = 0;
  int64_t pings = 0;  // pings the device sent; since the emulator started, not kept
  // The number the next received record gets. It is not part of the saved device record;
  // loadReceived works it out again from the highest number in the device's file.
  int64_t next_seq = 1;
  // The newest records, oldest first, cut to kMaxRecordsInMemory. The file in the received folder
  // is appended to and not trimmed here.
  std::deque<OrderedJson> received;
  // Null while no connection is attached, which is also what "connected" in the admin answer is
  // derived from.
  std::shared_ptr<SessionInterface> session;
};

// One user record. The map key is the lower-cased username, while username itself keeps the
// spelling the user was created with.
struct Directory::User {
  std::string user_id;
  std::string username;
  std::string display_name;
  std::string privilege = "general";  // the machine's own word for a user without rights
  std::string status = "Active";
  bool license = true;
  // A lookup that hits such a user lists the wanted id under Forbidden and leaves the record
  // itself out.
  bool forbidden = false;
  // Goes up by one with each admin change, unless the request names a version of its own.
  int64_t version = 1;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string totp_key;
  std::string hash_type;
  std::string hash_meta;
  std::string salt_hex;
  std::string verifier_hex;
};

namespace {

constexpr char kStateFile[] = "state.json";
// Device changes since state.json was written, one JSON line each: a
// connection then costs a line, not a rewrite of every device.
constexpr char kJournalFile[] = "state.journal";
// Lower bound for the journal length that triggers a rewrite, so that a directory with few devices
// does not rewrite its snapshot after every handful of connections.
constexpr int64_t kMinJournalLines = 1000;
constexpr char kReceivedDir[] = "received";
constexpr char kFilesDir[] = "files";
constexpr char kDefaultDeviceStatus[] = "staged";

// Wall-clock time, which can jump when the system clock is set. The order of records therefore
// rests on "seq", not on this value.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Folds a name to the form used as key in the user map; every access to that map by name has to go
// through it. The lambda takes unsigned char because std::tolower is undefined for negative
// values, which bytes from 0x80 up would be where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

AdminResponse JsonResponse(int status, const OrderedJson& body) {
  return {status, ToJsonText(body)};
}

AdminResponse ErrorResponse(int status, std::string_view message) {
  OrderedJson j;
  j["error"] = message;
  return JsonResponse(status, j);
}

// An admin body as a JSON object.
Result<Json> ParseObject(const std::string& body) {
  auto j = ParseJson(body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error("expected a JSON object"));
  return j;
}

// Checks `signature` over `data` with SHA-256 and the given PEM public key; the key's own type
// selects the signature algorithm. An unreadable key, a failed set-up and a mismatch give
// different errors, so the log tells a bad enrolment from a bad signature.
Status VerifySignature(const std::string& public_pem, std::string_view data,
                       std::string_view signature) {
  using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Md = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  // The memory BIO reads straight from the string without copying it, so the string has to outlive
  // the BIO. The parsed key is an object of its own and stays valid after BIO_free, which also
  // accepts null.
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  PKey key(bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  BIO_free(bio);
  if (!key) return Fail(Error("enrolled public key unreadable"));
  Md ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return Fail(Error("verifier set-up failed"));
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and may return a negative value for
  // other errors, so testing for "not 0" would accept a failure.
  if (ok != 1) return Fail(Error("signature does not verify"));
  return Ok();
}

// Whether `bytes` are UTF-8 text: no overlong form, no surrogate, nothing
// beyond U+10FFFF.
bool IsUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The number of continuation bytes the lead byte announces. 4 marks a byte that cannot start a
    // character: a stray continuation byte (0x80 to 0xBF), or 0xC0 and 0xC1, which could only
    // begin overlong forms.
    size_t extra = lead < 0x80 ? 0 : lead < 0xC2 ? 4 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    if (extra == 4 || lead > 0xF4 || i + extra >= bytes.size()) return false;
    // Keeps the payload bits of the lead byte: five, four or three for one, two or three
    // continuation bytes. For C3 A9, extra is 1, 0xC3 & 0x1F is 3, and the loop makes (3 << 6) |
    // 0x29 = 0xE9, the letter "é".
    uint32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // The smallest code point that needs each length, indexed by `extra`. E0 80 80 decodes to 0,
    // which is below 0x800, and is refused as overlong.
    const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

// The value of one hexadecimal digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text one path segment stands for: "%XY" is the byte 0xXY. A "%"
// without two hexadecimal digits, an encoded NUL or bytes that are not UTF-8
// name nothing.
std::optional<std::string> PercentDecode(std::string_view segment) {
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // Both digits must lie inside the segment: in "%4" the index i + 2 is 2, equal to the size,
    // and the segment is refused before anything past its end is read.
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = HexDigit(segment[i + 1]), low = HexDigit(segment[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked on the finished text, because a single character may be spread over several escapes,
  // as in "%C3%A9".
  if (!IsUtf8(out)) return std::nullopt;
  return out;
}

// Splits "/v1/devices/abc/status?since=3" into its decoded segments and its
// query; `valid` is false when a segment's percent-encoding is broken.
struct Target {
  std::vector<std::string> segments;
  std::map<std::string, std::string> query;
  bool valid = true;
};

// Cuts the target at the first "?" and then splits both halves. Path segments are percent-decoded;
// query names and values are kept as they were sent. A query name given twice keeps its last
// value, and one without "=" maps to an empty text.
Target ParseTarget(std::string_view target) {
  Target t;
  std::string_view path = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      t.query[std::string(pair.substr(0, eq))] =
          eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
  }
  while (!path.empty()) {
    auto slash = path.find('/');
    // A slash at position 0 means an empty segment, which is dropped: "/v1//users/" gives "v1" and
    // "users". Decoding comes after splitting, so "a%2Fb" remains one segment with the text "a/b".
    if (slash != 0) {
      auto segment = PercentDecode(path.substr(0, slash));
      if (!segment) t.valid = false;
      // A broken segment still takes its place as an empty text; the caller has to look at `valid`
      // before it trusts the segments.
      t.segments.push_back(segment.value_or(""));
    }
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
  }
  return t;
}

// The word for a refusal mode in the admin interface. The switch has no default, so a compiler can
// warn when a new mode lacks a word; ParseRefusal needs the new mode in its list as well.
const char* RefusalName(Refusal r) {
  switch (r) {
    case Refusal::kReject:
      return "reject";
    case Refusal::kClose:
      return "close";
    case Refusal::kHang:
      return "hang";
    case Refusal::kNone:
      break;
  }
  return "none";
}

// The reverse of RefusalName, done by comparing with each mode's word, so the two directions
// cannot drift apart in spelling. An unknown word gives nullopt.
std::optional<Refusal> ParseRefusal(std::string_view word) {
  for (Refusal r : {Refusal::kNone, Refusal::kReject, Refusal::kClose, Refusal::kHang}) {
    if (word == RefusalName(r)) return r;
  }
  return std::nullopt;
}

// The directory's record of a user as the "user" channel carries it.
protocol::UserInfo ToUserInfo(const Directory::User& u) {
  protocol::UserInfo info;
  info.UserID = u.user_id;
  info.Username = u.username;
  info.DisplayName = u.display_name;
  info.HashType = u.hash_type;
  info.HashMeta = u.hash_meta;
  info.SrpVerifier = u.verifier_hex;
  info.SrpSalt = u.salt_hex;
  info.UserStatus = u.status;
  info.UID = u.uid;
  info.GID = u.gid;
  info.TOTPKey = u.totp_key;
  info.Privilege = u.privilege;
  info.Version = u.version;
  info.License = u.license;
  return info;
}

// The form of a user both in the snapshot and in the admin answers, so renaming a key here changes
// both. UserFromState reads the same keys; note "salt" and "verifier" for the two hexadecimal
// fields.
OrderedJson UserToState(const Directory::User& u) {
  OrderedJson j;
  j["user_id"] = u.user_id;
  j["username"] = u.username;
  j["display_name"] = u.display_name;
  j["privilege"] = u.privilege;
  j["status"] = u.status;
  j["license"] = u.license;
  j["forbidden"] = u.forbidden;
  j["version"] = u.version;
  j["uid"] = u.uid;
  j["gid"] = u.gid;
  j["totp_key"] = u.totp_key;
  j["hash_type"] = u.hash_type;
  j["hash_meta"] = u.hash_meta;
  j["salt"] = u.salt_hex;
  j["verifier"] = u.verifier_hex;
  return j;
}

// Reads what UserToState wrote into a user that already carries its defaults. The reader gathers
// errors over the whole chain, and one status at the end covers all the fields.
Status UserFromState(const Json& j, Directory::User& u) {
  JsonReader r(j);
  r.Field("user_id", u.user_id)
      .Field("username", u.username)
      .Field("display_name", u.display_name)
      .Field("privilege", u.privilege)
      .Field("status", u.status)
      .Field("license", u.license)
      .Field("forbidden", u.forbidden)
      .Field("version", u.version)
      .Field("uid", u.uid)
      .Field("gid", u.gid)
      .Field("totp_key", u.totp_key)
      .Field("hash_type", u.hash_type)
      .Field("hash_meta", u.hash_meta)
      .Field("salt", u.salt_hex)
      .Field("verifier", u.verifier_hex);
  return r.status();
}

}  // namespace

// Admits names that can serve as a single file name: no slash, no leading dot and thus neither "."
// nor "..", at most 128 characters. "a..b" passes, since dots are only refused at the front.
// Device uuids, served files and redirects all depend on this, as they are joined to a folder path
// or looked up by such a name.
bool IsSafeName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

Directory::Directory(std::filesystem::path state_dir) : dir_(std::move(state_dir)) {}
// Defined here, where Device and User are complete types; the maps own them through unique_ptr,
// whose deleter needs the full definition.
Directory::~Directory() = default;

// Creates the subfolders first, as the later appends and file writes go into them, then loads the
// saved state. A failed load yields an error and no object, so a half-loaded directory is not
// handed out.
Result<std::unique_ptr<Directory>> Directory::Open(const std::filesystem::path& state_dir) {
  std::error_code ec;
  for (const char* sub : {kReceivedDir, kFilesDir}) {
    std::filesystem::create_directories(state_dir / sub, ec);
    if (ec) return Fail(Errorf("create '{}': {}", (state_dir / sub).string(), ec.message()));
  }
  std::unique_ptr<Directory> d(new Directory(state_dir));
  if (auto st = d->load(); !st) return Fail(st.error());
  return d;
}

namespace {

// The part of a device that is persisted, in the snapshot and in each journal line. Pings, the
// session and the received records with their numbering are left out; the records live in a file
// of their own.
OrderedJson DeviceToState(const Directory::Device& d) {
  OrderedJson j;
  j["tenant"] = d.tenant;
  j["uuid"] = d.uuid;
  j["public_key"] = d.public_key;
  j["meta_key"] = d.meta_key;
  j["status"] = d.status;
  j["connections"] = d.connections;
  return j;
}

bool DeviceFromState(const Json& j, Directory::Device& d) {
  JsonReader r(j);
  r.Field("tenant", d.tenant)
      .Field("uuid", d.uuid)
      .Field("public_key", d.public_key)
      .Field("meta_key", d.meta_key)
      .Field("status", d.status)
      .Field("connections", d.connections);
  // The uuid is tested again on loading because it becomes part of the path of the received file.
  return r.status() && IsSafeName(d.uuid);
}

}  // namespace

// Rebuilds memory in three steps whose order matters: the snapshot, the journal lines on top of
// it, then the received records. An unreadable snapshot entry fails the load, whereas an
// unreadable journal line is passed over.
Status Directory::load() {
  auto text = ReadFileToString((dir_ / kStateFile).string());
  // A missing snapshot means a new state folder and is fine. Any other read error has to stop the
  // start, or the next save would replace the existing file with a nearly empty one.
  if (!text && !Is(text.error(), ErrNotExist())) return Fail(text.error());
  if (text) {
    auto state = ParseJson(*text);
    if (!state) return Fail(Wrapf(state.error(), "{}: {}", kStateFile, state.error()));
    const Json* devices = FindField(*state, "devices");
    // A "devices" field that is missing or not an array counts as an empty list.
    for (const Json& d : devices && devices->is_array() ? *devices : Json::array()) {
      auto device = std::make_unique<Device>();
      if (!DeviceFromState(d, *device)) {
        return Fail(Errorf("{}: a device entry is unreadable", kStateFile));
      }
      std::string uuid = device->uuid;
      devices_[uuid] = std::move(device);
    }
    const Json* users = FindField(*state, "users");
    for (const Json& u : users && users->is_array() ? *users : Json::array()) {
      auto user = std::make_unique<User>();
      if (!UserFromState(u, *user) || user->username.empty()) {
        return Fail(Errorf("{}: a user entry is unreadable", kStateFile));
      }
      users_[Lower(user->username)] = std::move(user);
    }
  }
  // The device records changed since the snapshot, oldest first; each line
  // holds a whole record, so a line applied twice changes nothing. A torn
  // last line is skipped.
  std::ifstream journal(dir_ / kJournalFile);
  for (std::string line; std::getline(journal, line);) {
    auto entry = ParseJson(line);
    const Json* d = entry ? FindField(*entry, "device") : nullptr;
    auto device = std::make_unique<Device>();
    if (d == nullptr || !DeviceFromState(*d, *device)) continue;
    std::string uuid = device->uuid;
    devices_[uuid] = std::move(device);
    ++journal_lines_;
  }
  // Runs only after the journal is applied: a journal line replaces the whole Device object, and
  // records loaded earlier would be lost with the old one.
  for (auto& [uuid, device] : devices_) loadReceived(*device);
  return Ok();
}

void Directory::loadReceived(Device& device) {
  // Received records: one JSON per line; a torn last line is skipped.
  std::ifstream in(dir_ / kReceivedDir / (device.uuid + ".jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto record = ParseJson(line);
    if (!record || !record->is_object()) continue;
    OrderedJson ordered = OrderedJson::parse(line, nullptr, false);
    if (auto seq = ordered.find("seq"); seq != ordered.end() && seq->is_number_integer()) {
      // The file is read to its end even though only the newest records stay in memory. After
      // records 5 and 6 the next number is 7, so numbers go on rising across restarts and a
      // client's "since" stays meaningful.
      device.next_seq = std::max(device.next_seq, seq->get<int64_t>() + 1);
    }
    device.received.push_back(std::move(ordered));
    if (device.received.size() > kMaxRecordsInMemory) device.received.pop_front();
  }
}

// Writes the complete state and then empties the journal. The order matters: if the process stops
// between the two writes, the old journal lines are applied again to a snapshot that already
// contains them, which ends in the same state. Emptying the journal first could lose changes. The
// caller holds the mutex.
Status Directory::saveLocked() {
  OrderedJson state;
  state["devices"] = OrderedJson::array();
  for (auto& [uuid, d] : devices_) state["devices"].push_back(DeviceToState(*d));
  state["users"] = OrderedJson::array();
  for (auto& [name, u] : users_) state["users"].push_back(UserToState(*u));
  if (auto st = WriteFileAtomically(dir_ / kStateFile, state.dump(2), 0600); !st) return st;
  // The snapshot holds every journalled change now.
  if (auto st = WriteFileAtomically(dir_ / kJournalFile, "", 0600); !st) return st;
  journal_lines_ = 0;
  return Ok();
}

// Saves one changed device as a single appended line holding its whole record. The caller holds
// the mutex and has already made the change in memory, because a compaction at the end writes what
// memory holds.
Status Directory::journalLocked(const Device& device) {
  OrderedJson entry;
  entry["device"] = DeviceToState(device);
  if (auto st = AppendLine(dir_ / kJournalFile, ToJsonText(entry)); !st) return st;
  // Compacted now and then, so that loading stays proportional to the fleet.
  const int64_t limit = std::max<int64_t>(kMinJournalLines, 4 * std::ssize(devices_));
  if (++journal_lines_ > limit) return saveLocked();
  return Ok();
}

// Decides which device a connection request comes from and returns its uuid. The client
// information names a tenant and a uuid, but these are only a claim until the signature over the
// request verifies with the key enrolled for that uuid.
Result<std::string> Directory::Authenticate(signing::Request& req) {
  auto info_text = crypto::Base64Decode(req.HeaderValue("Z-Aruz-User-Info"));
  if (!info_text) return Fail(Error("Z-Aruz-User-Info is not Base64"));
  auto info = ParseJson(*info_text);
  if (!info) return Fail(Error("Z-Aruz-User-Info is not JSON"));
  protocol::WebsocketClientInfo client;
  if (auto st = protocol::FromJson(*info, client); !st) {
    return Fail(Errorf("Z-Aruz-User-Info unreadable: {}", st.error()));
  }
  if (client.Role != protocol::kRoleDevice) {
    return Fail(Errorf("role '{}' is not a device", client.Role));
  }
  const std::string& tenant = client.Tenant;
  const std::string& uuid = client.Uuid;

  auto signature = crypto::Base64Decode(req.HeaderValue("Z-Aruz-Signature"));
  if (!signature || signature->empty())
    return Fail(Error("Z-Aruz-Signature missing or not Base64"));
  auto sign_string = signing::GetSignString(req);
  if (!sign_string) return Fail(sign_string.error());

  // The key is copied out under the mutex, so that the signature check, the slow part, runs
  // without holding up other calls and does not depend on the Device object staying in place.
  std::string public_key;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(uuid);
    if (it == devices_.end()) return Fail(Errorf("unknown device '{}'", uuid));
    if (it->second->tenant != tenant) {
      return Fail(Errorf("device '{}' is not enrolled in tenant '{}'", uuid, tenant));
    }
    public_key = it->second->public_key;
  }
  if (auto st = VerifySignature(public_key, *sign_string, *signature); !st) {
    return Fail(Wrapf(st.error(), "device '{}': {}", uuid, st.error()));
  }
  return uuid;
}

// Makes `session` the device's live connection, counts it and closes the one it replaces. An
// unknown uuid is ignored and the session is not kept. A failed save is only printed, since the
// connection itself works without it.
void Directory::Attach(const std::string& uuid, std::shared_ptr<SessionInterface> session) {
  std::shared_ptr<SessionInterface> old;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(uuid);
    if (it == devices_.end()) return;
    old = std::exchange(it->second->session, std::move(session));
    ++it->second->connections;
    if (auto st = journalLocked(*it->second); !st)
      std::fprintf(stderr, "save state: %s\n", st.error().message().c_str());
  }
  // One live connection per device, as a directory keeps it.
  if (old) old->Close();
}

// Takes the sessions out of all devices under the mutex but lets go of them after it. The vector
// is declared before the locked block for that reason: dropping a last reference runs a
// destructor, which may call back into this class.
void Directory::ForgetSessions() {
  std::vector<std::shared_ptr<SessionInterface>> sessions;
  {
    std::lock_guard lock(mu_);
    for (auto& [uuid, device] : devices_) {
      if (device->session) sessions.push_back(std::move(device->session));
    }
  }
  // Destroyed here, outside the mutex.
}

void Directory::Detach(const std::string& uuid, const SessionInterface* session) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(uuid);
  // Clears the slot only if it still holds this very session. When a device reconnects, Attach
  // stores the new session first, and the late Detach of the old one must not remove it.
  if (it != devices_.end() && it->second->session.get() == session) it->second->session.reset();
}

void Directory::CountPing(const std::string& uuid) {
  std::lock_guard lock(mu_);
  if (auto it = devices_.find(uuid); it != devices_.end()) ++it->second->pings;
}

// Appends a record to the device's file and to the list in memory, dropping the oldest in memory
// once the limit is passed. If the file cannot be written, the record is still visible to the
// admin interface until the process ends.
void Directory::recordLocked(Device& device, const OrderedJson& record) {
  if (auto st = AppendLine(dir_ / kReceivedDir / (device.uuid + ".jsonl"), ToJsonText(record));
      !st) {
    std::fprintf(stderr, "record: %s\n", st.error().message().c_str());
  }
  device.received.push_back(record);
  if (device.received.size() > kMaxRecordsInMemory) device.received.pop_front();
}

namespace {

// Checks a payload the agent sent against its record; the error says what
// is wrong with it. Channels the agent does not send are not checked.
Status CheckOutgoingRecord(std::string_view channel, std::string_view data) {
  // The argument only selects the record type; the lambda parses into its own copy and passes on
  // just the status.
  auto check = [&](auto record) { return protocol::ParseRecord(data, record); };
  if (channel == protocol::kChannelDeviceStatus) return check(protocol::GetDeviceStatus{});
  if (channel == protocol::kChannelDeviceMetaKey) return check(protocol::GetDeviceMetaKey{});
  if (channel == protocol::kChannelSystemInfo) return check(protocol::SystemInfo{});
  if (channel == protocol::kChannelSystemStatus) return check(protocol::SystemStatus{});
  if (channel == protocol::kChannelUser) return check(protocol::GetUsers{});
  if (channel == protocol::kChannelLog) return check(std::vector<protocol::ActivityMessage>{});
  if (channel == protocol::kChannelDeviceLog) return check(protocol::DeviceLogMessage{});
  return Ok();
}

}  // namespace

// Records one message from a device and returns the envelopes to send back, possibly none. The
// record is written before any answer is chosen, so malformed messages and unanswered channels
// show up in the admin interface too. `drop` is written only when this message is to be cut off,
// so the caller has to initialise it.
std::vector<std::string> Directory::OnMessage(const std::string& uuid, std::string_view text,
                                              Drop* drop) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(uuid);
  if (it == devices_.end()) return {};
  Device& device = *it->second;

  OrderedJson record;
  record["seq"] = device.next_seq++;
  record["time"] = NowMillis();
  auto message = websocket::ParseEnvelope(text);
  if (message) {
    record["channel"] = message->Channel;
    // Parsed without exceptions: data that is not JSON gives a discarded value, which the next
    // line turns into null so that the record can be written as JSON.
    record["data"] = OrderedJson::parse(message->Data, nullptr, /*allow_exceptions=*/false);
    if (record["data"].is_discarded()) record["data"] = nullptr;
    if (auto st = CheckOutgoingRecord(message->Channel, message->Data); !st) {
      record["error"] = st.error().message();
    }
  } else {
    record["channel"] = nullptr;
    // Keeps at most the first 4096 bytes of a message that is no envelope, which bounds the size
    // of the record.
    record["invalid"] = std::string(text.substr(0, 4096));
    record["error"] = message.error().message();
  }
  recordLocked(device, record);
  if (!message) return {};

  std::vector<std::string> answers;
  const std::string& channel = message->Channel;
  // Applies while the configured channel matches and the counter is above zero. With drop_count 2,
  // the first two messages on that channel are cut and the third gets its ordinary answer.
  bool dropping = drop != nullptr && !behaviour_.drop_on.empty() && channel == behaviour_.drop_on &&
                  behaviour_.drop_count > 0;
  if (dropping) {
    --behaviour_.drop_count;
    *drop = behaviour_.drop_mid_answer ? Drop::kMidAnswer : Drop::kClose;
  }
  // Each answer has its own switch in the behaviour settings, so that a test can leave the device
  // waiting on one channel while the others still work.
  if (channel == protocol::kChannelDeviceStatus && behaviour_.answer_status) {
    answers.push_back(websocket::EncodeEnvelope(
        channel, protocol::ToJson(protocol::DeviceStatusMessage{device.status})));
  } else if (channel == protocol::kChannelDeviceMetaKey && behaviour_.answer_meta_key) {
    answers.push_back(websocket::EncodeEnvelope(
        channel, protocol::ToJson(protocol::DeviceMetaKeyMessage{device.meta_key})));
  } else if (channel == protocol::kChannelUser && behaviour_.answer_users) {
    protocol::GetUsers query;
    // A query that does not parse gets no answer here; the error is already in the record made
    // above.
    if (protocol::ParseRecord(message->Data, query)) {
      answers.push_back(
          websocket::EncodeEnvelope(channel, protocol::ToJson(answerUsersLocked(query))));
    }
  }
  // A channel that has no answer is cut in the middle of an empty one.
  if (dropping && answers.empty()) {
    answers.push_back(websocket::EncodeEnvelope(channel, OrderedJson::object()));
  }
  return answers;
}

// Puts each wanted id into exactly one of Users, NotFound and Forbidden. A query by username uses
// the map key and ignores case; any other id type is compared exactly with user_id by walking
// through all users. The caller holds the mutex.
protocol::UserInfos Directory::answerUsersLocked(const protocol::GetUsers& query) const {
  protocol::UserInfos answer;
  answer.IdType = query.IdType;
  for (const protocol::GetSingleUser& wanted : query.Users) {
    const User* found = nullptr;
    if (query.IdType == protocol::kIdTypeUsername) {
      auto u = users_.find(Lower(wanted.Id));
      if (u != users_.end()) found = u->second.get();
    } else {
      for (auto& [name, u] : users_) {
        if (u->user_id == wanted.Id) found = u.get();
      }
    }
    if (found == nullptr) {
      answer.NotFound.push_back(wanted.Id);
    } else if (found->forbidden) {
      answer.Forbidden.push_back(wanted.Id);
    } else {
      answer.Users.push_back(ToUserInfo(*found));
    }
  }
  return answer;
}

// Returns a copy, so the caller works with one consistent set of settings while an admin request
// may replace them.
Behaviour Directory::behaviour() const {
  std::lock_guard lock(mu_);
  return behaviour_;
}

// Gives the path of an uploaded file, or nothing if the name is not acceptable or no regular file
// is there. It takes no mutex because it reads only the folder path and the file system.
std::optional<std::filesystem::path> Directory::ServedFile(std::string_view name) const {
  if (!IsSafeName(name)) return std::nullopt;
  std::filesystem::path path = dir_ / kFilesDir / std::string(name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::optional<std::string> Directory::Redirect(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = redirects_.find(name);
  if (it == redirects_.end()) return std::nullopt;
  return it->second;
}

// ---- admin interface ----

AdminResponse Directory::HandleAdmin(std::string_view method, std::string_view target,
                                     std::string body) {
  Target t = ParseTarget(target);
  if (!t.valid) return ErrorResponse(400, "bad percent-encoding in the path");
  const auto& s = t.segments;
  if (s.size() < 2 || s[0] != "v1") return ErrorResponse(404, "no such endpoint");
  const std::string& what = s[1];
  if (what == "devices") {
    if (s.size() == 2 && method == "POST") return enrol(body);
    // The number of the first record wanted: "since=3" returns records 3, 4 and so on, and the
    // default 0 returns all those in memory. It is parsed ahead of the device routes below, so a
    // bad number is refused for each of them, even where it is not used.
    int64_t since = 0;
    if (auto q = t.query.find("since"); q != t.query.end()) {
      auto n = ParseDecimal(q->second);
      if (!n) return ErrorResponse(400, "since: not a number");
      since = *n;
    }
    if (s.size() == 2 && method == "GET") return listDevices({}, since);
    if (s.size() == 3 && method == "GET") return listDevices(s[2], since);
    if (s.size() == 4 && s[3] == "status" && method == "PUT") return setStatus(s[2], body);
    if (s.size() == 4 && s[3] == "messages" && method == "POST") return sendMessage(s[2], body);
    if (s.size() == 4 && s[3] == "disconnect" && method == "POST") return disconnect(s[2]);
    if (s.size() == 4 && s[3] == "freeze" && method == "POST") return freeze(s[2]);
    if (s.size() == 4 && s[3] == "flood" && method == "POST") return flood(s[2], body);
  } else if (what == "users") {
    if (s.size() == 2 && method == "GET") return listUsers();
    if (s.size() == 3 && method == "PUT") {
      AdminResponse out = putUser(s[2], body);
      OPENSSL_cleanse(body.data(), body.size());  // it may hold a password
      return out;
    }
    if (s.size() == 3 && method == "DELETE") return deleteUser(s[2]);
  } else if (what == "behaviour") {
    if (s.size() == 2 && method == "GET") return getBehaviour();
    if (s.size() == 2 && method == "PUT") return putBehaviour(body);
  } else if (what == "files") {
    if (s.size() == 3 && method == "PUT") return putFile(s[2], std::move(body));
  } else if (what == "redirects") {
    if (s.size() == 3 && method == "PUT") return putRedirect(s[2], body);
  }
  return ErrorResponse(404, "no such endpoint");
}

// Adds a device or replaces the one with the same uuid, answering 201 or 200. All checks on the
// body are made on a new object before the mutex is taken, so a refused request leaves the
// existing device untouched.
AdminResponse Directory::enrol(const std::string& body) {
  if (body.size() > kMaxAdminBodySize) return ErrorResponse(413, "body too large");
  auto j = ParseObject(body);
  if (!j) return ErrorResponse(400, j.error().message());
  auto device = std::make_unique<Device>();
  JsonReader r(*j);
  r.Field("tenant", device->tenant)
      .Field("uuid", device->uuid)
      .Field("public_key", device->public_key)
      .Field("meta_key", device->meta_key)
      .Field("status", device->status);
  if (!r.status()) return ErrorResponse(400, r.status().error().message());
  if (device->tenant.empty()) return ErrorResponse(400, "tenant is required");
  if (!IsSafeName(device->uuid)) return ErrorResponse(400, "uuid: 1-128 of [A-Za-z0-9._-]");
  if (device->status.empty()) device->status = kDefaultDeviceStatus;
  {
    // Parses the key only to see that it can be read, and frees it again. Authenticate parses it
    // anew for each connection, and a bad key is easier to trace when the enrolment fails.
    BIO* bio =
        BIO_new_mem_buf(device->public_key.data(), static_cast<int>(device->public_key.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (key == nullptr) return ErrorResponse(400, "public_key: not a PEM public key");
    EVP_PKEY_free(key);
  }
  if (!crypto::Base64Decode(device->meta_key)) return ErrorResponse(400, "meta_key: not Base64");

  std::lock_guard lock(mu_);
  int status = 201;
  if (auto it = devices_.find(device->uuid); it != devices_.end()) {
    // A re-enrolled device keeps its history and its live connection.
    status = 200;
    device->connections = it->second->connections;
    device->next_seq = it->second->next_seq;
    device->received = std::move(it->second->received);
    device->session = std::move(it->second->session);
  }
  std::string uuid = device->uuid;
  devices_[uuid] = std::move(device);
  if (auto st = journalLocked(*devices_[uuid]); !st) {
    return ErrorResponse(500, st.error().message());
  }
  // With INT64_MAX as the lower bound the "received" list stays empty in practice, which keeps the
  // answer to a change short.
  return JsonResponse(status, describeLocked(*devices_[uuid], INT64_MAX));
}

// Builds the admin view of a device. The records are walked oldest first, so system_info and
// system_status end up with the data of the latest record on their channel; `since` limits only
// the "received" list, not these two.
OrderedJson Directory::describeLocked(const Device& d, int64_t since) const {
  OrderedJson j;
  j["tenant"] = d.tenant;
  j["uuid"] = d.uuid;
  j["status"] = d.status;
  j["connected"] = d.session != nullptr;
  j["connections"] = d.connections;
  j["pings"] = d.pings;
  j["public_key"] = d.public_key;
  j["meta_key"] = d.meta_key;
  j["system_info"] = nullptr;
  j["system_status"] = nullptr;
  j["received"] = OrderedJson::array();
  for (const OrderedJson& rec : d.received) {
    // Records loaded from disk are only known to be objects.
    auto ch = rec.find("channel");
    std::string channel = ch != rec.end() && ch->is_string() ? ch->get<std::string>() : "";
    // value() needs an object and throws for anything else, which is why loadReceived skips lines
    // that hold other JSON.
    OrderedJson data = rec.value("data", OrderedJson());
    if (channel == protocol::kChannelSystemInfo) j["system_info"] = data;
    if (channel == protocol::kChannelSystemStatus) j["system_status"] = data;
    auto seq = rec.find("seq");
    if (seq != rec.end() && seq->is_number_integer() && seq->get<int64_t>() >= since) {
      j["received"].push_back(rec);
    }
  }
  return j;
}

// An empty uuid asks for all devices and gives an array; otherwise the answer is one object or a
// 404.
AdminResponse Directory::listDevices(std::string_view uuid, int64_t since) {
  std::lock_guard lock(mu_);
  if (!uuid.empty()) {
    auto it = devices_.find(uuid);
    if (it == devices_.end()) return ErrorResponse(404, "unknown device");
    return JsonResponse(200, describeLocked(*it->second, since));
  }
  OrderedJson list = OrderedJson::array();
  for (auto& [id, d] : devices_) list.push_back(describeLocked(*d, since));
  return JsonResponse(200, list);
}

// Changes what the device is told the next time it asks for its status. Nothing is sent to a
// connected device from here.
AdminResponse Directory::setStatus(std::string_view uuid, const std::string& body) {
  auto j = ParseObject(body);
  if (!j) return ErrorResponse(400, j.error().message());
  std::string status;
  JsonReader r(*j);
  r.Field("status", status);
  if (!r.status()) return ErrorResponse(400, r.status().error().message());
  std::lock_guard lock(mu_);
  auto it = devices_.find(uuid);
  if (it == devices_.end()) return ErrorResponse(404, "unknown device");
  it->second->status = status;
  if (auto st = journalLocked(*it->second); !st) return ErrorResponse(500, st.error().message());
  return JsonResponse(200, describeLocked(*it->second, INT64_MAX));
}

// Finds the session for the handlers that act on a live connection. On null, `refusal` holds the
// answer to return: 404 for an unknown device, 409 for one that is not connected. The returned
// shared_ptr keeps the session alive after the mutex is released, even if it is detached
// meanwhile.
std::shared_ptr<SessionInterface> Directory::connectedSession(std::string_view uuid,
                                                              AdminResponse& refusal) {
  std::shared_ptr<SessionInterface> session;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(uuid);
    if (it == devices_.end()) {
      refusal = ErrorResponse(404, "unknown device");
      return nullptr;
    }
    session = it->second->session;
  }
  if (!session) refusal = ErrorResponse(409, "device not connected");
  return session;
}

AdminResponse Directory::sendMessage(std::string_view uuid, const std::string& body) {
  if (body.size() > kMaxMessageSize) return ErrorResponse(413, "body too large");
  auto j = ParseObject(body);
  if (!j) return ErrorResponse(400, j.error().message());
  const Json* channel = FindField(*j, "channel");
  if (channel == nullptr || !channel->is_string()) return ErrorResponse(400, "channel is required");
  // Sent as given: tests may send any payload, also malformed ones.
  OrderedJson parsed = OrderedJson::parse(body, nullptr, false);
  std::string envelope = websocket::EncodeEnvelope(
      channel->get<std::string>(), parsed.contains("data") ? parsed["data"] : OrderedJson());
  AdminResponse refusal;
  std::shared_ptr<SessionInterface> session = connectedSession(uuid, refusal);
  if (!session) return refusal;
  session->Send(std::move(envelope));
  // 202 rather than 200: the message has been handed to the session, and nothing here waits for it
  // to reach the device.
  return JsonResponse(202, OrderedJson::object());
}

AdminResponse Directory::disconnect(std::string_view uuid) {
  AdminResponse refusal;
  std::shared_ptr<SessionInterface> session = connectedSession(uuid, refusal);
  if (!session) return refusal;
  // Only asks the session to close. The device counts as connected until Detach, or another call
  // that changes the slot, clears it.
  session->Close();
  return JsonResponse(202, OrderedJson::object());
}

AdminResponse Directory::freeze(std::string_view uuid) {
  AdminResponse refusal;
  std::shared_ptr<SessionInterface> session = connectedSession(uuid, refusal);
  if (!session) return refusal;
  session->Freeze();
  return JsonResponse(202, OrderedJson::object());
}

// Starts a stream of generated messages to one device and answers at once with the planned parts
// and their total. How it went is known only at the end, when the callback adds a record to the
// device's history.
AdminResponse Directory::flood(std::string_view uuid, const std::string& body) {
  auto j = ParseObject(body);
  if (!j) return ErrorResponse(400, j.error().message());
  auto parts = ParseFlood(*j);
  if (!parts) return ErrorResponse(400, parts.error().message());
  AdminResponse refusal;
  std::shared_ptr<SessionInterface> session = connectedSession(uuid, refusal);
  if (!session) return refusal;
  auto source = std::make_shared<FloodSource>(std::move(*parts));
  OrderedJson answer;
  answer["parts"] = DescribeFlood(source->parts());
  answer["count"] = source->total();
  // The callback may run after this handler has returned, so it owns copies of the uuid, which is
  // only a view here, and of the part list. It also holds `this`, so the directory must outlive
  // the sessions that run floods.
  session->Flood(source, [this, device = std::string(uuid), parts = answer["parts"]](
                             const FloodReport& report) { recordFlood(device, parts, report); });
  return JsonResponse(202, answer);
}

// One record for the whole flood: a record per message would make the log of
// a flood of millions as large as the flood.
void Directory::recordFlood(const std::string& uuid, const OrderedJson& parts,
                            const FloodReport& report) {
  std::lock_guard lock(mu_);
  // Looked up again by uuid, because the device may have been enrolled anew while the flood was
  // running.
  auto it = devices_.find(uuid);
  if (it == devices_.end()) return;
  Device& device = *it->second;
  int64_t count = 0;
  for (const OrderedJson& part : parts) count += part["count"].get<int64_t>();
  OrderedJson summary;
  summary["parts"] = parts;
  summary["count"] = count;
  summary["sent"] = report.sent;
  summary["bytes"] = report.bytes;
  summary["duration_ms"] = report.duration_ms;
  summary["completed"] = report.completed;
  OrderedJson record;
  record["seq"] = device.next_seq++;
  record["time"] = NowMillis();
  // A null channel keeps the summary apart from messages the device sent; describeLocked treats it
  // as having no channel. It still takes its number from the same sequence, so "since" finds it.
  record["channel"] = nullptr;
  record["flood"] = std::move(summary);
  recordLocked(device, record);
}

// Creates a user or changes an existing one. The work is done on a copy that replaces the stored
// user only after every check has passed, so a refused request changes nothing. A new user needs a
// password; for an existing one, leaving it out keeps the current salt and verifier.
AdminResponse Directory::putUser(std::string_view username, const std::string& body) {
  if (username.empty() || username.size() > 256) return ErrorResponse(400, "bad user name");
  auto j = ParseObject(body);
  if (!j) return ErrorResponse(400, j.error().message());
  std::optional<std::string> password;
  std::string hash_meta;
  {
    std::string pw;
    JsonReader r(*j);
    r.Field("password", pw).Field("hash_meta", hash_meta);
    if (!r.status()) return ErrorResponse(400, r.status().error().message());
    // Tells a password that was left out from one given as an empty text; only the former leaves
    // the stored verifier alone.
    if (const Json* given = FindField(*j, "password"); given != nullptr) {
      password = std::move(pw);
      if (given->is_string()) {
        // The parsed body holds its own copy of the password, so that one is overwritten as well.
        // The cast is allowed because `j` itself is not const, only the pointer FindField
        // returned.
        auto& text = const_cast<Json*>(given)->get_ref<std::string&>();
        OPENSSL_cleanse(text.data(), text.size());
      }
    }
  }

  std::lock_guard lock(mu_);
  std::string key = Lower(username);
  auto it = users_.find(key);
  bool created = it == users_.end();
  User user = created ? User{} : *it->second;
  if (created) {
    user.username = std::string(username);
    user.user_id = std::string(username);
    user.display_name = std::string(username);
    // Starts at 0 because the increment further down makes it 1 for a new user. An existing user
    // at version 4 goes to 5, and a request with "version": 7 stores 7.
    user.version = 0;
  }
  // Reads into the copy of the current record, so that a field absent from the body keeps its
  // value and a request can change a single setting.
  JsonReader r(*j);
  r.Field("user_id", user.user_id)
      .Field("display_name", user.display_name)
      .Field("privilege", user.privilege)
      .Field("status", user.status)
      .Field("license", user.license)
      .Field("forbidden", user.forbidden)
      .Field("uid", user.uid)
      .Field("gid", user.gid)
      .Field("totp_key", user.totp_key)
      .Field("version", user.version);
  if (!r.status()) return ErrorResponse(400, r.status().error().message());
  if (created && !password) return ErrorResponse(400, "password is required for a new user");
  if (password) {
    // Without "hash_meta" the default parameters apply, also when the user had others before. The
    // parameters are stored beside the verifier, since both sides need the same ones to derive the
    // same value.
    std::string meta = hash_meta.empty() ? std::string(srp::kDefaultHashMeta) : hash_meta;
    auto verifier = srp::MakePasswordVerifier(srp::kHashTypeArgon2id, meta, *password);
    OPENSSL_cleanse(password->data(), password->size());
    if (!verifier) return ErrorResponse(400, verifier.error().message());
    user.hash_type = std::string(srp::kHashTypeArgon2id);
    user.hash_meta = meta;
    user.salt_hex = verifier->salt_hex;
    user.verifier_hex = verifier->verifier_hex;
  }
  // Every change is a new version of the record, unless the caller set one.
  if (FindField(*j, "version") == nullptr) ++user.version;
  users_[key] = std::make_unique<User>(user);
  if (auto st = saveLocked(); !st) return ErrorResponse(500, st.error().message());
  return JsonResponse(created ? 201 : 200, UserToState(user));
}

AdminResponse Directory::deleteUser(std::string_view username) {
  std::lock_guard lock(mu_);
  // The name is folded just as in putUser, so a user can be deleted in any spelling of upper and
  // lower case that Lower maps to the same key.
  if (users_.erase(Lower(username)) == 0) return ErrorResponse(404, "unknown user");
  if (auto st = saveLocked(); !st) return ErrorResponse(500, st.error().message());
  return JsonResponse(200, OrderedJson::object());
}

AdminResponse Directory::listUsers() {
  std::lock_guard lock(mu_);
  OrderedJson list = OrderedJson::array();
  for (auto& [name, u] : users_) list.push_back(UserToState(*u));
  return JsonResponse(200, list);
}

AdminResponse Directory::getBehaviour() {
  std::lock_guard lock(mu_);
  OrderedJson j;
  j["refuse"] = RefusalName(behaviour_.refuse);
  j["answer_status"] = behaviour_.answer_status;
  j["answer_meta_key"] = behaviour_.answer_meta_key;
  j["answer_users"] = behaviour_.answer_users;
  j["delay_ms"] = behaviour_.delay_ms;
  j["drop_on"] = behaviour_.drop_on;
  j["drop_mid_answer"] = behaviour_.drop_mid_answer;
  j["drop_count"] = behaviour_.drop_count;
  return JsonResponse(200, j);
}

// Changes the settings named in the body and answers with the full set. They live in memory only:
// saveLocked does not write them, so a restart brings back the defaults.
AdminResponse Directory::putBehaviour(const std::string& body) {
  auto j = ParseObject(body);
  if (!j) return ErrorResponse(400, j.error().message());
  {
    std::lock_guard lock(mu_);
    // Reads and checks a copy, then assigns it as a whole; one bad field means that none of the
    // request takes effect.
    Behaviour b = behaviour_;
    std::string refuse = RefusalName(b.refuse);
    JsonReader r(*j);
    r.Field("refuse", refuse)
        .Field("answer_status", b.answer_status)
        .Field("answer_meta_key", b.answer_meta_key)
        .Field("answer_users", b.answer_users)
        .Field("delay_ms", b.delay_ms)
        .Field("drop_on", b.drop_on)
        .Field("drop_mid_answer", b.drop_mid_answer)
        .Field("drop_count", b.drop_count);
    if (!r.status()) return ErrorResponse(400, r.status().error().message());
    auto refusal = ParseRefusal(refuse);
    if (!refusal) return ErrorResponse(400, "refuse: none, reject, close or hang");
    // The upper bound of 600000 milliseconds is ten minutes.
    if (b.delay_ms < 0 || b.delay_ms > 600000) return ErrorResponse(400, "delay_ms: 0 to 600000");
    if (b.drop_count < 0) return ErrorResponse(400, "drop_count: 0 or more");
    b.refuse = *refusal;
    behaviour_ = b;
  }
  // Called after the locked block has ended, because getBehaviour takes the same mutex itself.
  return getBehaviour();
}

// Stores a file under the name ServedFile later looks up, replacing an earlier one. The atomic
// write means that a download starting meanwhile finds either the old content or the new, not a
// mixture.
AdminResponse Directory::putFile(std::string_view name, std::string body) {
  if (!IsSafeName(name)) return ErrorResponse(400, "file name: 1-128 of [A-Za-z0-9._-]");
  if (body.size() > kMaxServedFileSize) return ErrorResponse(413, "file too large");
  std::lock_guard lock(mu_);
  if (auto st = WriteFileAtomically(dir_ / kFilesDir / std::string(name), body, 0644); !st) {
    return ErrorResponse(500, st.error().message());
  }
  OrderedJson j;
  j["name"] = name;
  j["size"] = body.size();
  return JsonResponse(201, j);
}

// Sets the target for a name, replacing an earlier one. Redirects are kept in memory only and are
// gone after a restart, unlike uploaded files.
AdminResponse Directory::putRedirect(std::string_view name, const std::string& body) {
  if (!IsSafeName(name)) return ErrorResponse(400, "file name: 1-128 of [A-Za-z0-9._-]");
  if (body.size() > kMaxAdminBodySize) return ErrorResponse(413, "body too large");
  auto j = ParseObject(body);
  if (!j || !j->contains("location") || !(*j)["location"].is_string()) {
    return ErrorResponse(400, "location: a text");
  }
  const std::string location = (*j)["location"].get<std::string>();
  // It goes into a header line as it is.
  if (location.empty() || location.find_first_of("\r\n") != std::string::npos) {
    return ErrorResponse(400, "location: one line");
  }
  std::lock_guard lock(mu_);
  redirects_[std::string(name)] = location;
  OrderedJson out;
  out["name"] = name;
  out["location"] = location;
  return JsonResponse(201, out);
}

}  // namespace dz::emulator
