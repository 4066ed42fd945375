// A record's wire form as one table of (key, member) pairs, which serves as
// both its reader and its writer: the two can never disagree on a key, a
// field or the order of the keys.
//
//   constexpr std::tuple kErrorMembers{Member{"code", &ErrorMessage::Code},
//                                      Member{"message", &ErrorMessage::Message}};
//   Status FromJson(const Json& j, ErrorMessage& out) { return ReadMembers(j, out, kErrorMembers);
//   } OrderedJson ToJson(const ErrorMessage& m) { return WriteMembers(m, kErrorMembers); }
//
// Reading follows JsonReader (lib/base/json.h) and commits to `out` only when
// every field was good; writing puts every key, in table order.
//
// Thread safety: plain values and functions.

#ifndef DZ_PROTOCOL_MEMBERS_H_
#define DZ_PROTOCOL_MEMBERS_H_

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace dz::protocol {

template <typename Record, typename Value>
struct Member {
  std::string_view key;
  Value Record::*field;
};
template <typename Record, typename Value>
Member(const char*, Value Record::*) -> Member<Record, Value>;

template <typename Record, typename... Values>
Status ReadMembers(const Json& json, Record& out,
                   const std::tuple<Member<Record, Values>...>& members) {
  Record record;
  JsonReader reader(json);
  std::apply([&](const auto&... m) { (reader.Field(m.key, record.*m.field), ...); }, members);
  if (!reader.status()) return reader.status();
  out = std::move(record);
  return Ok();
}

template <typename Record, typename... Values>
OrderedJson WriteMembers(const Record& record,
                         const std::tuple<Member<Record, Values>...>& members) {
  OrderedJson json = OrderedJson::object();
  std::apply([&](const auto&... m) { ((json[std::string(m.key)] = record.*m.field), ...); },
             members);
  return json;
}

}  // namespace dz::protocol

#endif  // DZ_PROTOCOL_MEMBERS_H_
