/*
 * Turns an admin request for a flood into checked parts, and the parts into messages made on
 * demand. ParseFlood passes a single part or each entry of a mix through ParsePart, then bounds
 * the mix's combined count. A FloodSource built from the result keeps one progress counter per
 * part; Next uses them to choose whose turn it is and hands that part to make. Payloads of the two
 * large kinds are built on first use and shared by later messages, so repeats cost a pointer.
 */
#include "tools/directory_emulator/flood.h"

#include <array>
#include <string_view>

#include "lib/websocket/dial.h"
#include "lib/websocket/envelope.h"

namespace dz::emulator {
namespace {

constexpr std::array<std::string_view, 5> kKinds = {"unknown_channel", "deep_json", "oversize",
                                                    "not_json", "binary"};
constexpr size_t kMaxFloodParts = 16;

Result<FloodPart> ParsePart(const Json& j) {
  if (!j.is_object()) return Fail(Error("a flood part is a JSON object"));
  FloodPart part;
  part.size = websocket::kMaxIncomingMessageSize + 1;
  // Read through a signed variable so that a negative size fails the range check below instead of
  // wrapping to a huge size_t.
  int64_t size = static_cast<int64_t>(part.size);
  JsonReader r(j);
  r.Field("kind", part.kind)
      .Field("count", part.count)
      .Field("channel", part.channel)
      .Field("depth", part.depth)
      .Field("size", size);
  if (!r.status()) return Fail(r.status().error());
  if (std::find(kKinds.begin(), kKinds.end(), part.kind) == kKinds.end()) {
    return Fail(Error("kind: unknown_channel, deep_json, oversize, not_json or binary"));
  }
  if (part.count < 1 || part.count > kMaxFloodCount) {
    return Fail(Errorf("count: 1 to {}", kMaxFloodCount));
  }
  if (part.depth < 1 || part.depth > kMaxFloodDepth) {
    return Fail(Errorf("depth: 1 to {}", kMaxFloodDepth));
  }
  if (size < 1 || size > static_cast<int64_t>(kMaxFloodSize)) {
    return Fail(Errorf("size: 1 to {}", kMaxFloodSize));
  }
  part.size = static_cast<size_t>(size);
  return part;
}

}  // namespace

Result<std::vector<FloodPart>> ParseFlood(const Json& body) {
  std::vector<FloodPart> parts;
  const Json* mix = FindField(body, "mix");
  if (mix == nullptr) {
    auto part = ParsePart(body);
    if (!part) return Fail(part.error());
    parts.push_back(std::move(*part));
    return parts;
  }
  if (!mix->is_array() || mix->empty() || mix->size() > kMaxFloodParts) {
    return Fail(Errorf("mix: a list of 1 to {} parts", kMaxFloodParts));
  }
  int64_t total = 0;
  for (const Json& j : *mix) {
    auto part = ParsePart(j);
    if (!part) return Fail(Wrapf(part.error(), "mix: {}", part.error()));
    // Cannot overflow: ParsePart has bounded each count, and 16 parts of 10,000,000 sum to
    // 160,000,000 at most. The mix as a whole is then held to the limit of a single part.
    total += part->count;
    parts.push_back(std::move(*part));
  }
  if (total > kMaxFloodCount) return Fail(Errorf("count: at most {} in all", kMaxFloodCount));
  return parts;
}

OrderedJson DescribeFlood(const std::vector<FloodPart>& parts) {
  OrderedJson list = OrderedJson::array();
  for (const FloodPart& p : parts) {
    OrderedJson j;
    j["kind"] = p.kind;
    j["count"] = p.count;
    if (p.kind == "unknown_channel" || p.kind == "deep_json" || p.kind == "oversize") {
      j["channel"] = p.channel;
    }
    if (p.kind == "deep_json") j["depth"] = p.depth;
    if (p.kind == "oversize") j["size"] = p.size;
    list.push_back(std::move(j));
  }
  return list;
}

// The vectors run parallel to parts_ and take their length from it, so parts_ has to stay declared
// first.
FloodSource::FloodSource(std::vector<FloodPart> parts)
    : parts_(std::move(parts)), made_(parts_.size(), 0), cached_(parts_.size()) {
  for (const FloodPart& p : parts_) total_ += p.count;
}

// The part that is furthest behind its share: the one whose next message
// comes earliest if each part's messages were spread evenly over the flood.
std::optional<FloodMessage> FloodSource::Next() {
  std::optional<size_t> pick;
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (made_[i] >= parts_[i].count) continue;
    // Compares (made + 1) / count of two parts by cross-multiplying, which avoids rounding; with
    // parsed counts the products stay near 10^14 and fit in int64_t. A tie keeps the earlier part.
    // Counts 4 and 2 give the order A A B A A B.
    if (!pick || (made_[i] + 1) * parts_[*pick].count < (made_[*pick] + 1) * parts_[i].count) {
      pick = i;
    }
  }
  if (!pick) return std::nullopt;
  return make(*pick, made_[*pick]++);
}

FloodMessage FloodSource::make(size_t part, int64_t seq) {
  const FloodPart& p = parts_[part];
  if (p.kind == "unknown_channel") {
    OrderedJson data;
    data["seq"] = seq;
    return {std::make_shared<const std::string>(websocket::EncodeEnvelope(p.channel, data))};
  }
  if (p.kind == "not_json") {
    return {std::make_shared<const std::string>("not json " + std::to_string(seq))};
  }
  if (p.kind == "binary") {
    // The explicit length is needed because the first byte is zero, which would end a C string at
    // once.
    return {std::make_shared<const std::string>(std::string("\x00\x01\x02\x03", 4)), true};
  }
  if (!cached_[part]) {
    std::string head = websocket::EncodeEnvelope(p.channel, nullptr);
    // Relies on the encoder writing the data member last and without spaces; the cut leaves the
    // object open for a payload appended as raw text.
    head.resize(head.size() - std::string_view("null}").size());  // {"channel":"..","data":
    std::string text;
    if (p.kind == "deep_json") {
      auto depth = static_cast<size_t>(p.depth);
      text.reserve(head.size() + 2 * depth + 1);
      text.append(head).append(depth, '[').append(depth, ']').append("}");
    } else {  // oversize: a string payload filling the message to exactly `size`
      // With a head of 30 bytes and a size of 100, framing is 33 and fill 67. A size below the
      // framing gives an empty string, and the message is then longer than asked.
      size_t framing = head.size() + 3;  // the two quotes and the closing brace
      size_t fill = p.size > framing ? p.size - framing : 0;
      text.reserve(framing + fill);
      text.append(head).append("\"").append(fill, 'a').append("\"}");
    }
    cached_[part] = std::make_shared<const std::string>(std::move(text));
  }
  return {cached_[part]};
}

}  // namespace dz::emulator
