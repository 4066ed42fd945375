/*
 * Turns a frame's text into a Request and builds the JSON of the answers. Bad input comes back as
 * a failed Result; text that is not UTF-8 fails only later, when the caller serialises the record.
 */
#include "lib/ipc/records.h"

#include "lib/crypto/encoding.h"

namespace dz::ipc {

Result<Request> ParseRequest(std::string_view frame) {
  auto parsed = ParseJson(frame);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object())
    return Fail(Errorf("json: cannot unmarshal {} into Request", parsed->type_name()));
  Request req;
  JsonReader r(*parsed);
  r.Field("action", req.action);
  if (!r.status()) return Fail(r.status().error());
  // Absent "data" is no error: req.data then stays null for the handler.
  if (const Json* data = FindField(*parsed, "data")) req.data = *data;
  return req;
}

OrderedJson ToJson(const ErrorResult& e) {
  OrderedJson j = OrderedJson::object();
  j["code"] = e.code;
  j["reason"] = e.reason;
  return j;
}

OrderedJson ToJson(const Response& r) {
  OrderedJson j = OrderedJson::object();
  j["success"] = r.success;
  j["data"] = r.data;
  return j;
}

OrderedJson ToJson(const ResponseWithError& r) {
  OrderedJson j = OrderedJson::object();
  j["success"] = r.success;
  j["error"] = ToJson(r.error);
  // Runs last, so the step's keys follow the head; one named "error" would overwrite it.
  for (const auto& [key, value] : r.extra.items()) j[key] = value;
  return j;
}

OrderedJson BytesToJson(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  return crypto::Base64Encode(bytes);
}

Result<std::string> BytesFromJson(const Json& object, std::string_view key) {
  std::string text;
  JsonReader r(object);
  r.Field(key, text);
  // An absent key leaves text empty, which decodes to no bytes.
  if (!r.status()) return Fail(r.status().error());
  return crypto::Base64Decode(text);
}

}  // namespace dz::ipc
