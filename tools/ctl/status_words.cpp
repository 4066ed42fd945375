/*
 * Turns the agent's status words, dial results and timestamps into text for an operator. Status
 * words are looked up in one fixed table, while dial results are matched by prefixes and fragments
 * of their text, where the first match wins. Those fragments have to stay equal to the wording of
 * the results: a reworded result raises no error and just gets a more general explanation. The
 * public functions share no mutable state and do not call each other, so no order of calls is
 * needed.
 */
#include "tools/ctl/status_words.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

namespace dz::ctl {
namespace {

// Holds views of string literals, which live as long as the program, so the table can be constexpr
// and owns no memory.
struct Described {
  std::string_view word, meaning, next_step;
};

// The array takes its length from the entries, so a new status needs only another entry here. If
// the agent stays idle in it, IsIdleStatus needs the word too, because that function does not read
// this table.
constexpr std::array kStatuses = {
    Described{"newly_installed", "provisioned; the agent has not started on it yet",
              "start the agent (systemctl start dedeza-zivodez); its first start reports the "
              "device once and sets reboot_needed"},
    Described{"reboot_needed",
              "installed; the agent reported the device once and waits for the next start",
              "restart the agent or the machine: the next start goes on as init"},
    Described{"init", "starting: the agent has not yet had the device status from the directory",
              "wait for the connection; if it does not come, read the connection block"},
    Described{"staged",
              "the directory knows the device and waits for an administrator to approve it; "
              "sign-ins are refused until then (the sign-in component shows code 6)",
              "approve the device in the directory; the agent reconnects by itself"},
    Described{"approved", "managed: users are synchronised and sign in with directory passwords",
              "nothing"},
    Described{"restricted",
              "the directory restricted the device: it stays connected but users are not "
              "synchronised",
              "lift the restriction in the directory"},
    Described{"removed",
              "the directory removed the device: the local administrators were restored and "
              "the agent stays idle",
              "to manage the machine again: provision --force and enrol it again"},
    Described{"device_signature_changed",
              "the hardware fingerprint changed (a cloned or rebuilt machine): the agent stays "
              "idle",
              "provision --force and enrol the machine as a new device"},
    Described{"device_uuid_duplicated",
              "another device has this device's identifier in the directory: the agent stays "
              "idle",
              "give the machine its own identifier (CustomUUIDPrefix, docs/operating.md), then "
              "provision --force and enrol it"},
};

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// The comparison is exact and case-sensitive: "Approved" does not match "approved" and gets the
// answer for unknown words. The texts are copied into strings, so the result does not depend on
// the argument's lifetime.
StatusWord DescribeStatus(std::string_view status) {
  for (const Described& d : kStatuses) {
    if (d.word == status) return {std::string(d.meaning), std::string(d.next_step)};
  }
  return {fmt::format("\"{}\" is the directory's own word, unknown to this agent", status),
          "ask the directory's administrator what it means for this device"};
}

bool IsIdleStatus(std::string_view status) {
  return status == "removed" || status == "device_signature_changed" ||
         status == "device_uuid_duplicated";
}

// The order of the tests decides the answer. Prefixes naming the failed step come first, then HTTP
// codes anywhere in the text, then the later stages of a session, and last the general timeout
// test. When ok is true, the result text is not looked at.
std::string ExplainDial(bool ok, std::string_view result) {
  if (ok) return "connected: the directory accepted the device's signed key";
  if (result.starts_with("not dialled")) {
    return "the agent could not read its own connection data (tenant, domain or the signing "
           "key) from the data folder";
  }
  if (result.starts_with("resolve ")) {
    return "the directory's host name does not resolve: check the domain key and the "
           "machine's name service";
  }
  if (result.starts_with("connect ")) {
    // A refusal takes an answering host, so it points at the port. Every other connect failure, a
    // timeout included, gets the answer below and never reaches the timeout test at the end.
    if (Has(result, "refused")) {
      return "the host answered but nothing listens on that port: the directory is down or "
             "the port in the domain key is wrong";
    }
    return "the address did not answer: a firewall, a wrong address or no route";
  }
  if (result.starts_with("TLS with ")) {
    // The narrow causes are tested before "certificate verify failed", because OpenSSL's general
    // phrase can stand in the same text as the specific reason. Tested first, it would hide the
    // advice about the clock or the host name.
    if (Has(result, "not yet valid") || Has(result, "has expired")) {
      return "the directory's certificate is outside its validity by this machine's clock: "
             "check the clock (date; timedatectl) and set it right";
    }
    if (Has(result, "Hostname mismatch")) {
      return "the directory's certificate does not name the host in the domain key: check "
             "the domain key";
    }
    if (Has(result, "certificate verify failed")) {
      return "the directory's certificate is not trusted here: install its issuing CA into "
             "the system's trust store, and check the host name in the domain key";
    }
    return "the TLS handshake failed: the address may not be the directory";
  }
  if (Has(result, "(HTTP 401)")) {
    return "the directory refused the device's signed key (HTTP 401): the device is not "
           "enrolled with this key (provisioned again, or removed): enrol it again";
  }
  if (Has(result, "(HTTP 403)")) {
    return "the directory refused the device (HTTP 403): ask its administrator";
  }
  // The missing closing parenthesis is deliberate matching by first digit: "(HTTP 500)" and "(HTTP
  // 503)" both match. The next test takes the codes left over, such as 404, so it has to stay
  // below this one.
  if (Has(result, "(HTTP 5")) {
    return "the directory failed to answer (HTTP 5xx): try later, or ask its administrator";
  }
  if (Has(result, "(HTTP ")) return "the directory declined the WebSocket upgrade";
  if (result.starts_with("the session ended")) {
    if (Has(result, "nothing received")) {
      return "the directory stopped answering, pings included, and the agent closed the "
             "session: a hung directory or a network that dropped the connection; the agent "
             "dials again by itself";
    }
    return "the session was up and ended; the agent dials again by itself";
  }
  if (result.starts_with("connected, but")) {
    return "the directory accepted the connection but not the first exchange (the master key "
           "or the device status); see the last errors";
  }
  if (Has(result, "timeout") || Has(result, "timed out")) {
    return "the directory did not answer in time";
  }
  return "the attempt failed; see the result above and the last errors";
}

// Accepts just two shapes: 20 characters ending in Z, or 25 characters ending in a numeric offset.
// Fractional seconds and a lower-case z give nullopt.
std::optional<WallTime> ParseRfc3339(std::string_view text) {
  using namespace std::chrono;
  // Reads exactly n decimal digits at pos and fails on a sign, a space or the end of the text. It
  // checks the bounds itself, so it may run before the length is known.
  auto number = [&](size_t pos, size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s, oh = 0, om = 0;
  // The length test stands before the first direct index, so text[4] to text[19] exist whenever
  // they are read.
  if (!number(0, 4, y) || text.size() < 20 || text[4] != '-' || !number(5, 2, mo) ||
      text[7] != '-' || !number(8, 2, d) || text[10] != 'T' || !number(11, 2, h) ||
      text[13] != ':' || !number(14, 2, mi) || text[16] != ':' || !number(17, 2, s)) {
    return std::nullopt;
  }
  // Zero means that no valid zone was found, and the check below then refuses the text. Otherwise
  // it is the sign of the offset, with Z counting as plus zero.
  int sign = 0;
  if (text.size() == 20 && text[19] == 'Z') {
    sign = 1;
  } else if (text.size() == 25 && (text[19] == '+' || text[19] == '-') && number(20, 2, oh) &&
             text[22] == ':' && number(23, 2, om)) {
    sign = text[19] == '-' ? -1 : 1;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // ok() refuses dates missing from the calendar, such as 30 February, before sys_days converts
  // them. A leap second written as 60 is refused as well.
  if (sign == 0 || !ymd.ok() || h >= 24 || mi >= 60 || s >= 60 || om >= 60) return std::nullopt;
  // Local time is UTC plus the offset, so the offset is subtracted: 03:12:21+01:00 becomes
  // 02:12:21 UTC, and 03:12:21-01:00 becomes 04:12:21.
  const sys_seconds utc =
      sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - sign * (hours(oh) + minutes(om));
  return time_point_cast<WallClock::duration>(utc);
}

std::string Age(Duration age) {
  using namespace std::chrono;
  // Tested before the cast to seconds, which truncates toward zero and would turn half a second in
  // the future into "0 s ago".
  if (age < Duration::zero()) return "in the future (the clock was set back?)";
  const auto s = duration_cast<seconds>(age).count();
  // Each unit is kept until two of the next are full, so "1 min" or "1 days" never appears: 119
  // gives "119 s ago", 120 gives "2 min ago", and 172800 gives "2 days ago". Division drops the
  // remainder.
  if (s < 120) return fmt::format("{} s ago", s);
  if (s < 2 * 3600) return fmt::format("{} min ago", s / 60);
  if (s < 2 * 86400) return fmt::format("{} h ago", s / 3600);
  return fmt::format("{} days ago", s / 86400);
}

}  // namespace dz::ctl
