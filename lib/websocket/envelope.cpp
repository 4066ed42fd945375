/*
 * Converts between envelope text and its channel and payload. Reading takes two passes over the
 * same text: a full JSON parse validates it and yields the channel, then RawScanner cuts the
 * payload out unparsed. The scanner does almost no checking of its own, so the parse has to come
 * first.
 */
#include "lib/websocket/envelope.h"

#include <cctype>
#include <optional>

namespace dz::websocket {
namespace {

// A small scanner over text already known to be valid JSON. It finds where a
// top-level member's value starts and ends, so that the payload is handed on
// byte for byte as the directory sent it.
class RawScanner {
 public:
  explicit RawScanner(std::string_view text) : text_(text) {}

  struct Member {
    std::string key;
    // Points into the scanned text, so it is valid only as long as that text; RawData copies it
    // before returning.
    std::string_view raw_value;
  };

  // The members of the top-level object, in order.
  std::vector<Member> Members() {
    std::vector<Member> members;
    SkipSpace();
    if (!Consume('{')) return members;
    for (;;) {
      SkipSpace();
      if (Consume('}') || pos_ >= text_.size()) break;
      size_t key_start = pos_;
      SkipString();
      auto key = Json::parse(text_.substr(key_start, pos_ - key_start), nullptr, false);
      SkipSpace();
      Consume(':');
      SkipSpace();
      size_t value_start = pos_;
      SkipValue();
      members.push_back({key.is_string() ? key.get<std::string>() : std::string(),
                         text_.substr(value_start, pos_ - value_start)});
      SkipSpace();
      Consume(',');
    }
    return members;
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool Consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A backslash skips the character after it too, so an escaped quote does not end the string: in
  // "a\"b" the position goes 0, 1, 2, 4, 5 and ends at 6, past the closing quote.
  void SkipString() {
    ++pos_;  // opening quote
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;  // closing quote
  }
  void SkipValue() {
    if (pos_ >= text_.size()) return;
    char c = text_[pos_];
    if (c == '"') return SkipString();
    if (c == '{' || c == '[') {
      int depth = 0;
      while (pos_ < text_.size()) {
        char d = text_[pos_];
        // Strings are skipped whole so that brackets inside them do not count: in {"a":"}"} only
        // the last brace brings depth back to 0.
        if (d == '"') {
          SkipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++pos_;
        if (depth == 0) return;
      }
      return;
    }
    // Numbers, true, false and null have no closing mark, so they end before the next comma,
    // bracket or space.
    while (pos_ < text_.size() &&
           std::string_view(",}] \t\r\n").find(text_[pos_]) == std::string_view::npos) {
      ++pos_;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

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

std::string RawData(std::string_view text) {
  std::optional<std::string_view> folded;
  for (const auto& member : RawScanner(text).Members()) {
    // An exact "data" wins wherever it stands; otherwise the first key that differs only in case
    // is used. {"Data":1,"data":2} gives 2, {"Data":1,"DATA":3} gives 1.
    if (member.key == "data") return std::string(member.raw_value);
    if (!folded && EqualFold(member.key, "data")) folded = member.raw_value;
  }
  return folded ? std::string(*folded) : std::string();
}

}  // namespace

Result<Message> ParseEnvelope(std::string_view text) {
  auto json = ParseJson(text);
  if (!json) return Fail(json.error());
  if (!json->is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into envelope", json->type_name()));
  }
  Message message;
  JsonReader r(*json);
  r.Field("channel", message.Channel);
  if (!r.status()) return Fail(r.status().error());
  // Taken from the text, not from the parsed json, because writing that out again could change
  // spacing, escapes or number forms.
  message.Data = RawData(text);
  return message;
}

std::string EncodeEnvelope(std::string_view channel, const OrderedJson& payload) {
  OrderedJson envelope;
  envelope["channel"] = channel;
  envelope["data"] = payload;
  return ToJsonText(envelope);
}

}  // namespace dz::websocket
