// JSON records, read and written the way the directory and the installation
// expect.
//
// Reading: a field is found by its exact key first, then by a case-insensitive
// match; unknown keys are ignored; a field of the wrong JSON type fails the
// whole record. Writing: keys keep their declared order (ordered_json) and
// '<', '>' and '&' are escaped as \u003c, \u003e and \u0026.
//
//   struct Sig { std::string bios_uuid; std::vector<std::string> mac_addrs; };
//   Status FromJson(const Json& j, Sig& s) {
//     JsonReader r(j);
//     r.Field("bios_uuid", s.bios_uuid);
//     r.Field("mac_addrs", s.mac_addrs);
//     return r.status();
//   }
//
// Thread safety: plain functions and a short-lived reader object.

#ifndef DZ_BASE_JSON_H_
#define DZ_BASE_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace dz {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses `text`; an error for malformed input.
Result<Json> ParseJson(std::string_view text);

// Serialises compactly, with the HTML-safe escapes.
std::string ToJsonText(const OrderedJson& value);
std::string ToJsonText(const Json& value);

// The value of `key` in `object`: exact match first, then case-insensitive.
// nullptr when absent (or when `object` is not an object).
const Json* FindField(const Json& object, std::string_view key);

class JsonReader {
 public:
  explicit JsonReader(const Json& object);
  JsonReader(Json&&) = delete;  // the reader keeps a reference

  // Reads `key` into `out` when present and not null; records a type error
  // otherwise. T is anything nlohmann::json can convert to.
  template <typename T>
  JsonReader& Field(std::string_view key, T& out) {
    if (!status_) return *this;
    const Json* v = FindField(object_, key);
    if (v == nullptr || v->is_null()) return *this;
    // A fraction, a sign or a value beyond the field's range is a wrong
    // type: it never narrows or wraps silently into an integer field.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (!FitsInteger<T>(*v)) {
        status_ = Fail(Errorf("json: cannot unmarshal {} into field {}", v->type_name(), key));
        return *this;
      }
    }
    try {
      out = v->get<T>();
    } catch (const nlohmann::json::exception&) {
      status_ = Fail(Errorf("json: cannot unmarshal {} into field {}", v->type_name(), key));
    }
    return *this;
  }

  const Status& status() const { return status_; }

 private:
  template <typename T>
  static bool FitsInteger(const Json& v) {
    if (v.is_number_unsigned()) return std::in_range<T>(v.get<uint64_t>());
    return v.is_number_integer() && std::in_range<T>(v.get<int64_t>());
  }

  const Json& object_;
  Status status_;
};

}  // namespace dz

#endif  // DZ_BASE_JSON_H_
