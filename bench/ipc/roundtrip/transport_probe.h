// The platform half of the sign-in round-trip bench: a scratch endpoint, and
// the two costs under every round trip that the sign-in code does not
// control: one trivial call into the system, and one bare ping-pong over the
// transport (no framing, no JSON, no encryption).

#ifndef DZ_BENCH_IPC_ROUNDTRIP_TRANSPORT_PROBE_H_
#define DZ_BENCH_IPC_ROUNDTRIP_TRANSPORT_PROBE_H_

#include <string>
#include <string_view>
#include <vector>

namespace dz::bench {

// A socket path (Linux) or pipe name (Windows) that nobody else uses.
std::string ScratchEndpoint();
void RemoveScratchEndpoint(const std::string& endpoint);

// What the null call is, for the report.
std::string_view NullCallName();
// The mean cost of `n` null calls, in microseconds.
double NullCallMicros(int n);

// What the bare transport is, for the report.
std::string_view RawTransportName();
// `n` round trips of 64 bytes between two threads over the bare transport,
// each in microseconds.
std::vector<double> RawRoundTrips(int n);

}  // namespace dz::bench

#endif  // DZ_BENCH_IPC_ROUNDTRIP_TRANSPORT_PROBE_H_
