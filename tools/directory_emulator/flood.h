// A flood: many messages the emulator sends to one connected device as fast
// as its connection takes them, made here one at a time so that a flood of
// millions costs the memory of one message. Tests use it to show that the
// agent survives a directory that misbehaves at scale.
//
// A flood is one or more parts; each part is `count` messages of one kind:
//   "unknown_channel"  {"channel": <channel>, "data": {"seq": n}}
//   "deep_json"        {"channel": <channel>, "data": [[[...]]]}, `depth` arrays
//   "oversize"         {"channel": <channel>, "data": "aaa..."}, `size` bytes in all
//   "not_json"         a text message that is not JSON
//   "binary"           a binary message
// The parts are interleaved in proportion to their counts.
//
// Thread safety: a FloodSource is used by one thread at a time.

#ifndef DZ_TOOLS_DIRECTORY_EMULATOR_FLOOD_H_
#define DZ_TOOLS_DIRECTORY_EMULATOR_FLOOD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace dz::emulator {

inline constexpr int64_t kMaxFloodCount = 10'000'000;  // messages of one flood
inline constexpr int64_t kMaxFloodDepth = 10'000'000;  // arrays of one "deep_json"
inline constexpr size_t kMaxFloodSize = 256u << 20;    // bytes of one "oversize"

struct FloodPart {
  std::string kind;
  int64_t count = 0;
  std::string channel = "floodChannel";  // unknown to the agent
  int64_t depth = 100'000;               // "deep_json"
  size_t size = 0;                       // "oversize"; default: one byte over the agent's bound
};

// The flood of an admin request: either one part (`{"kind", "count", ...}`)
// or several (`{"mix": [part, ...]}`). The error says what is wrong.
Result<std::vector<FloodPart>> ParseFlood(const Json& body);

// A part's description, for the summary record.
OrderedJson DescribeFlood(const std::vector<FloodPart>& parts);

struct FloodMessage {
  std::shared_ptr<const std::string> data;  // shared: large kinds are made once
  bool binary = false;
};

class FloodSource {
 public:
  explicit FloodSource(std::vector<FloodPart> parts);

  // The next message; nullopt when every part is done.
  std::optional<FloodMessage> Next();

  int64_t total() const { return total_; }
  const std::vector<FloodPart>& parts() const { return parts_; }

 private:
  FloodMessage make(size_t part, int64_t seq);

  std::vector<FloodPart> parts_;
  std::vector<int64_t> made_;  // per part
  std::vector<std::shared_ptr<const std::string>> cached_;
  int64_t total_ = 0;
};

// How a flood went, as its summary record keeps it.
struct FloodReport {
  int64_t sent = 0;   // messages whose write completed
  int64_t bytes = 0;  // their bytes
  int64_t duration_ms = 0;
  bool completed = false;  // false: the connection ended first
};

}  // namespace dz::emulator

#endif  // DZ_TOOLS_DIRECTORY_EMULATOR_FLOOD_H_
