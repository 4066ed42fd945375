/*
 * Converts bytes to hexadecimal and to and from Base64. The string encoders size their result
 * first, then let the *To forms fill it through a raw pointer, so a direct caller must provide
 * that same room. Decoding works in groups of four characters and returns either the whole result
 * or an error, never partial output.
 */
#include "lib/crypto/encoding.h"

#include <algorithm>
#include <array>

namespace dz::crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, built at compile time. Bytes outside the alphabet stay -1, '=' included,
// so misplaced padding fails like a stray character.
constexpr std::array<int8_t, 256> kDecode = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Error Illegal(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

}  // namespace

void HexEncodeTo(std::span<const uint8_t> in, char* out) {
  for (uint8_t c : in) {
    *out++ = kHexDigits[c >> 4];
    *out++ = kHexDigits[c & 0xf];
  }
}

std::string HexEncode(std::string_view in) {
  std::string out(in.size() * 2, '\0');
  HexEncodeTo(AsBytes(in), out.data());
  return out;
}

void Base64EncodeTo(std::span<const uint8_t> in, char* out) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  // One or two bytes remain and still produce four characters: "f" (0x66) gives indexes 25 and 32,
  // hence "Zg==".
  size_t rest = in.size() - i;
  if (rest == 0) return;
  uint32_t v = uint32_t{in[i]} << 16;
  if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
  *out++ = kAlphabet[(v >> 18) & 63];
  *out++ = kAlphabet[(v >> 12) & 63];
  *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *out++ = '=';
}

std::string Base64Encode(std::string_view in) {
  std::string out(Base64Length(in.size()), '\0');
  Base64EncodeTo(AsBytes(in), out.data());
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Line breaks are skipped, as in the common decoders (keys are often
  // stored with a trailing newline).
  std::string stripped;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : text) {
      if (c != '\r' && c != '\n') stripped.push_back(c);
    }
    // The view now points into `stripped`, which must outlive the loop; error offsets count from
    // this shortened text.
    text = stripped;
  }
  std::string_view in = text;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    // A quantum may end in "=" padding only as the last one of the input.
    size_t n = std::min<size_t>(4, in.size() - i);
    size_t pad = 0;
    // Only a full final group may be padded; elsewhere '=' reaches the table and fails.
    if (n == 4 && i + 4 == in.size()) {
      if (in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    }
    uint32_t v = 0;
    for (size_t j = 0; j < n - pad; ++j) {
      int8_t d = kDecode[static_cast<uint8_t>(in[i + j])];
      if (d < 0) return Fail(Illegal(i + j));
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Checked after the characters, so an illegal one is reported first; "Zm9vYg" fails at offset
    // 4, where its short group starts.
    if (n < 4) return Fail(Illegal(i));  // input ends inside a quantum
    // Moves the bits to where a full group would have them: "Zg==" gives 1632, shifted by 12,
    // whose top byte is 102, 'f'.
    v <<= 6 * pad;
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

}  // namespace dz::crypto
