// JSON records and error codes of the sign-in socket.
//
//   Request            {"action": text, "data": any}          client -> server
//   Response           {"success": bool, "data": any}         answer to an action
//   ErrorResult        {"code": int, "reason": text}          "data" of a refusal
//   ResponseWithError  {"success", "error": ErrorResult, ...}  answer to a handshake step
//
// Incoming records are read leniently (exact key first, then without regard
// to case; unknown keys ignored). Outgoing records keep their key order.
//
// Thread safety: plain values and pure functions.

#ifndef DZ_IPC_RECORDS_H_
#define DZ_IPC_RECORDS_H_

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace dz::ipc {

enum ErrorCode : int {
  kCodeOk = 0,
  kCodeGeneral = 1,
  kCodeMalformed = 2,
  kCodeChallengeFailed = 3,
  kCodeActionRequires = 4,
  kCodeUserForbidden = 5,
  kCodeLookupTimeout = 6,
  kCodeUnknownStatus = 7,
  kCodeUserDisabled = 8,
  kCodeUserStaged = 9,
  kCodePasswordPending = 10,
  kCodePasswordExpired = 11,
};

struct Request {
  std::string action;
  Json data;  // handed to the handler or the handshake unparsed
};
// A frame as a Request: a JSON object whose "action", when present, is text.
Result<Request> ParseRequest(std::string_view frame);

struct ErrorResult {
  int code = kCodeOk;
  std::string reason;
};
OrderedJson ToJson(const ErrorResult& e);

struct Response {
  bool success = false;
  OrderedJson data = OrderedJson::object();

  void SetData(bool ok, OrderedJson value) {
    success = ok;
    data = std::move(value);
  }
  static Response Refusal(int code, std::string reason) {
    Response r;
    r.SetData(false, ToJson(ErrorResult{code, std::move(reason)}));
    return r;
  }
};
OrderedJson ToJson(const Response& r);

// The head of every handshake answer; `extra` holds the step's own keys in
// their order (filled with their empty values on failure).
struct ResponseWithError {
  bool success = false;
  ErrorResult error;
  OrderedJson extra = OrderedJson::object();

  void SetErrorCode(int code, std::string reason) {
    success = false;
    error = ErrorResult{code, std::move(reason)};
  }
  void SetSuccess() {
    success = true;
    error = ErrorResult{};
  }
};
OrderedJson ToJson(const ResponseWithError& r);

// Standard Base64 with padding of `bytes`, or null when there are none, the
// way byte strings travel in records.
OrderedJson BytesToJson(std::string_view bytes);
// Reads a byte-string field: null or absent gives empty bytes; text must be
// valid standard Base64.
Result<std::string> BytesFromJson(const Json& object, std::string_view key);

}  // namespace dz::ipc

#endif  // DZ_IPC_RECORDS_H_
