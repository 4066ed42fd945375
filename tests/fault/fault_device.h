// Helpers for the fault tests: an enrolled device whose databases a test can
// open the way the agent does after a crash (the verifier database with its
// r-key, through the sqlcipher tool), and whose activity cache it can read
// and fill while the agent is not running.
//
// Thread safety: one test thread drives one FaultDevice.

#ifndef DZ_TESTS_FAULT_FAULT_DEVICE_H_
#define DZ_TESTS_FAULT_FAULT_DEVICE_H_

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/db/activity_db.h"
#include "tests/support/enrolled_device.h"

namespace dz::fault {

class FaultDevice : public dz::testing::EnrolledDevice {
 public:
  // The r-key in lower-case hex, as the agent keys "data/verifier.db": the
  // directory's meta key opened with the device's file key gives the master
  // key, which opens the master row of "random.db". Empty on failure (with
  // a test failure). Only while the agent is not running.
  std::string VerifierKeyHex() const;

  // "ok" when `PRAGMA integrity_check` through the sqlcipher tool passes on
  // the database at `relative` (in the data folder), keyed with `key_hex`
  // when given; otherwise the tool's output.
  std::string IntegrityCheck(const std::string& relative, const std::string& key_hex = {}) const;

  // The last line that `statement` prints through the sqlcipher tool on the
  // database at `relative`, keyed with `key_hex` when given ("" on failure,
  // with a test failure).
  std::string Sqlcipher(const std::string& relative, const std::string& key_hex,
                        const std::string& statement) const;

  // Every record of the activity cache, as the sentence the uploader sends.
  // Only while the agent is not running.
  std::vector<std::string> CachedSentences() const;
  // Adds records to the activity cache (agent not running).
  void FillCache(const std::vector<db::ActivityCtx>& records) const;

  // Every activity sentence the directory received on "log", duplicates
  // included.
  std::vector<std::string> ReceivedSentences() const;

  // The process id of the agent running on this device's data folder, or
  // -1 (Linux only: found through /proc).
  int AgentPid() const;

  // service.log after its rotated copies, oldest first.
  std::string LogWithRotatedCopies() const;

  // How many entries of service.log and its rotated copies have exactly
  // `message` as their message.
  int LogCount(const std::string& message) const;

  // Whether the running agent says, through `dedeza-zivodez-ctl status`, that
  // its cloud session is connected and routed: the point from which its
  // uploader may send cached records. False while it cannot be asked.
  bool AgentReportsConnected() const;

  // Gives the machine root and one local account, alice (uid 1000, a
  // standard user), for the directory's alice to be mirrored onto.
  void AddLocalAlice();
};

// A local login-succeeded record for `user`, as the sign-in component
// reports them; its sentence names `user` and `host`.
db::ActivityCtx SignInRecord(const std::string& user, const std::string& host);

// The sentence the uploader makes of `record` ("" for an unknown event).
std::string Sentence(const db::ActivityCtx& record);

// The elements of `expected` that are not in `got`.
std::set<std::string> Missing(const std::vector<std::string>& expected,
                              const std::vector<std::string>& got);

}  // namespace dz::fault

#endif  // DZ_TESTS_FAULT_FAULT_DEVICE_H_
