/*
 * Wraps nlohmann::json so that malformed input comes back as an Error rather than an exception,
 * written text has its HTML-sensitive characters escaped, and fields can be found whatever the
 * case of their names.
 */
#include "lib/base/json.h"

#include <cctype>

namespace dz {
namespace {

std::string HtmlSafe(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Folds byte by byte, so in the C locale only ASCII letters match across case.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error("invalid JSON"));
  return j;
}

// '<', '>' and '&' only ever occur inside strings, so escaping the text is exact.
std::string ToJsonText(const OrderedJson& value) {
  // -1 keeps the output on one line; `replace` writes U+FFFD for invalid UTF-8, where the default
  // handler would throw.
  return HtmlSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
std::string ToJsonText(const Json& value) {
  return HtmlSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// An exact key wins over one differing in case. The result points into `object` and must not
// outlive it.
const Json* FindField(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// Null passes as a record without fields; other non-objects, such as arrays, set status_.
JsonReader::JsonReader(const Json& object) : object_(object) {
  if (!object.is_object() && !object.is_null()) {
    status_ = Fail(Errorf("json: cannot unmarshal {} into record", object.type_name()));
  }
}

}  // namespace dz
