// The emulated directory: enrolled devices, directory users, what each
// device sent, and how the directory behaves. The network server
// (server.h) feeds it handshakes, WebSocket messages and admin requests;
// everything it decides is here, free of any network library.
//
// State folder layout:
//   state.json                 devices and users, replaced atomically when
//                              users change or the journal is compacted
//   state.journal              device records changed since (enrolment,
//                              status, connection count), one JSON line each
//   received/<uuid>.jsonl      every envelope a device sent, one JSON per line
//   files/<name>               files served at https://.../files/<name>
//   ca.pem ...                 certificates (certs.h)
//
// Thread safety: every public operation may be called from any thread; the
// directory serialises them on its own mutex. Sessions are called back
// (Send, Close) without that mutex held.

#ifndef DZ_TOOLS_DIRECTORY_EMULATOR_DIRECTORY_H_
#define DZ_TOOLS_DIRECTORY_EMULATOR_DIRECTORY_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/protocol/messages.h"
#include "signing/signature.h"
#include "tools/directory_emulator/flood.h"

namespace dz::emulator {

// Upper bounds on what the emulator accepts from anyone.
inline constexpr size_t kMaxMessageSize = 1 << 20;       // one WebSocket message
inline constexpr size_t kMaxAdminBodySize = 1 << 20;     // one admin request (JSON)
inline constexpr size_t kMaxServedFileSize = 64u << 20;  // one file for /files/
inline constexpr size_t kMaxRecordsInMemory = 10000;     // per device, oldest dropped

// One connected device, as the server exposes it.
class SessionInterface {
 public:
  virtual ~SessionInterface() = default;
  // Queues one text message; never blocks.
  virtual void Send(std::string text) = 0;
  // Closes the connection after the messages already queued.
  virtual void Close() = 0;
  // Sends the messages of `flood` after those already queued, each made when
  // the connection has taken the one before (messages queued meanwhile go
  // first), then calls `done` on the server's thread; floods of one
  // connection run one after another. A connection that ends first ends the
  // flood.
  virtual void Flood(std::shared_ptr<FloodSource> flood,
                     std::function<void(const FloodReport&)> done) = 0;
  // Stops reading and writing, pings included, and keeps the socket open:
  // a directory that hangs. For the life of the connection; Close then
  // closes the socket at once.
  virtual void Freeze() = 0;
};

// What the handshake listener does with a new connection.
enum class Refusal {
  kNone,    // serve normally
  kReject,  // answer the WebSocket upgrade with HTTP 503
  kClose,   // close the TCP connection at once
  kHang,    // accept TCP and never answer
};

struct Behaviour {
  Refusal refuse = Refusal::kNone;
  bool answer_status = true;    // "deviceStatus" requests
  bool answer_meta_key = true;  // "deviceMetaKey" requests
  bool answer_users = true;     // "user" queries
  int64_t delay_ms = 0;         // before every answer
  // The next `drop_count` messages on channel `drop_on` end their connection
  // instead of being answered: closed at once, or, with `drop_mid_answer`,
  // after the first half of the answer's frame.
  std::string drop_on;
  bool drop_mid_answer = false;
  int64_t drop_count = 1;  // what is left; each drop takes one
};

// What the connection does after a message (see Behaviour::drop_on).
enum class Drop {
  kNone,       // send the answers
  kClose,      // close the connection without an answer
  kMidAnswer,  // send the first half of the first answer's frame, then close
};

struct AdminResponse {
  int status = 200;
  std::string body;  // JSON text
};

class Directory {
 public:
  // Loads (or starts) the state kept in `state_dir`.
  static Result<std::unique_ptr<Directory>> Open(const std::filesystem::path& state_dir);

  // The device that signed the WebSocket upgrade `req`: its "Z-Aruz-User-Info"
  // names an enrolled device of that tenant with role "device", and its
  // "Z-Aruz-Signature" verifies over the request's sign string with that
  // device's public key. The error says why not.
  Result<std::string> Authenticate(signing::Request& req);

  // The device `uuid` is connected through `session` (replacing an older
  // connection of the same device in the listing); Detach forgets it again
  // when it is still the current one.
  void Attach(const std::string& uuid, std::shared_ptr<SessionInterface> session);
  void Detach(const std::string& uuid, const SessionInterface* session);
  // The device `uuid` pinged (its session's read answers with a pong).
  void CountPing(const std::string& uuid);
  // Lets go of every session, so that the server can destroy them while its
  // I/O still exists.
  void ForgetSessions();

  // One text message from device `uuid`: recorded, and the answers to send
  // back (after behaviour().delay_ms) are returned. When the behaviour says
  // the connection is to drop instead, `*drop` says how (the answers are
  // still returned for a drop in the middle of one).
  std::vector<std::string> OnMessage(const std::string& uuid, std::string_view text,
                                     Drop* drop = nullptr);

  // One admin request (see docs/directory-emulator.md).
  AdminResponse HandleAdmin(std::string_view method, std::string_view target, std::string body);

  Behaviour behaviour() const;

  // The file published as `name`, when there is one.
  std::optional<std::filesystem::path> ServedFile(std::string_view name) const;
  // Where /files/`name` redirects to, when a redirect was set for it.
  std::optional<std::string> Redirect(std::string_view name) const;

  struct Device;
  struct User;
  ~Directory();

 private:
  explicit Directory(std::filesystem::path state_dir);
  Status load();
  void loadReceived(Device& device);
  // Writes the whole state and empties the journal.
  Status saveLocked();
  // Appends `device`'s record to the journal, compacting it when long.
  Status journalLocked(const Device& device);
  void recordLocked(Device& device, const OrderedJson& record);
  protocol::UserInfos answerUsersLocked(const protocol::GetUsers& query) const;

  AdminResponse enrol(const std::string& body);
  AdminResponse listDevices(std::string_view uuid, int64_t since);
  AdminResponse setStatus(std::string_view uuid, const std::string& body);
  // The session of the connected device `uuid`; null with `refusal` set to
  // the answer (404 unknown, 409 not connected) otherwise.
  std::shared_ptr<SessionInterface> connectedSession(std::string_view uuid, AdminResponse& refusal);
  AdminResponse sendMessage(std::string_view uuid, const std::string& body);
  AdminResponse disconnect(std::string_view uuid);
  AdminResponse freeze(std::string_view uuid);
  AdminResponse flood(std::string_view uuid, const std::string& body);
  void recordFlood(const std::string& uuid, const OrderedJson& parts, const FloodReport& report);
  AdminResponse putUser(std::string_view username, const std::string& body);
  AdminResponse deleteUser(std::string_view username);
  AdminResponse listUsers();
  AdminResponse putBehaviour(const std::string& body);
  AdminResponse getBehaviour();
  AdminResponse putFile(std::string_view name, std::string body);
  AdminResponse putRedirect(std::string_view name, const std::string& body);

  OrderedJson describeLocked(const Device& device, int64_t since) const;

  const std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Device>, std::less<>> devices_;
  std::map<std::string, std::unique_ptr<User>, std::less<>> users_;  // by lower-case name
  std::map<std::string, std::string, std::less<>> redirects_;        // file name -> location
  Behaviour behaviour_;
  int64_t journal_lines_ = 0;
};

// Whether `name` may name a device or a served file on disk: 1 to 128
// characters of letters, digits, '-', '_', '.', not starting with '.'.
bool IsSafeName(std::string_view name);

}  // namespace dz::emulator

#endif  // DZ_TOOLS_DIRECTORY_EMULATOR_DIRECTORY_H_
