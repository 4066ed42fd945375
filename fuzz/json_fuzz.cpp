// The JSON record reader: parsing any text, then reading fields of every kind
// the records use (exact and case-insensitive keys, integers that must not
// narrow, texts, lists).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = dz::ParseJson(text);
  if (!json) return 0;
  (void)dz::ToJsonText(*json);
  if (!json->is_object()) return 0;
  std::string s;
  int64_t i64 = 0;
  uint32_t u32 = 0;
  int i = 0;
  bool b = false;
  double d = 0;
  std::vector<std::string> list;
  std::map<std::string, bool> map;
  dz::JsonReader reader(*json);
  reader.Field("status", s).Field("code", i64).Field("uid", u32).Field("version", i);
  dz::JsonReader(*json).Field("license", b).Field("ratio", d);
  dz::JsonReader(*json).Field("users", list);
  dz::JsonReader(*json).Field("user_map", map);
  (void)reader.status();
  return 0;
}
