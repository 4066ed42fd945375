// The envelope of every message on the directory session:
// {"channel": <name>, "data": <payload record as JSON>}.
//
// Thread safety: plain values and functions.

#ifndef DZ_WEBSOCKET_ENVELOPE_H_
#define DZ_WEBSOCKET_ENVELOPE_H_

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace dz::websocket {

struct Message {
  std::string Channel;
  // The payload exactly as it appeared in the envelope; empty when the
  // envelope had no "data", which no record parses from.
  std::string Data;
};

// Reads an envelope ("channel" and "data" matched like every record's keys).
// Fails on text that is not a JSON object or a "channel" that is not text.
Result<Message> ParseEnvelope(std::string_view text);

// The envelope's wire form: "channel" first, "data" second, compact, with the
// '<' '>' '&' escapes.
std::string EncodeEnvelope(std::string_view channel, const OrderedJson& payload);

}  // namespace dz::websocket

#endif  // DZ_WEBSOCKET_ENVELOPE_H_
