/*
 * Lets one process at a time own a lock file and lets others see who owns it. Acquire retries the
 * byte lock until its patience runs out and writes the pid only once the lock is held, so a loser
 * never overwrites the winner's id. ProbeInstance reports lock and pid separately, because nothing
 * here erases the pid text on release.
 */
#include "lib/utils/instance_lock.h"
#include "lib/utils/machine.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>

namespace dz::utils {
namespace {

using namespace std::chrono_literals;

// The pid written at the start of the file, padded to one width so that a new
// holder's id always covers the last one's completely.
std::string PidRecord(int64_t pid) { return fmt::format("{:<20}\n", pid); }

// Accepts one positive decimal number with nothing but blanks around it: "4711" padded with spaces
// gives 4711, while "12x", "0" and an empty file give nullopt.
std::optional<int64_t> ParsePid(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  std::string_view rest(end, text.data() + text.size() - end);
  if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  return pid;
}

Result<std::string> ReadHead(File& file) {
  auto text = file.ReadAll();
  if (!text) return Fail(text.error());
  // A pid record is 21 bytes, 20 columns and a newline, so 64 hold it whole.
  return text->substr(0, 64);
}

}  // namespace

const Error& ErrAnotherAgent() {
  static const Error err = Error::Sentinel("another agent is running on this data folder");
  return err;
}

Result<InstanceLock> InstanceLock::Acquire(const std::string& path, Duration patience) {
  auto file = File::Open(path, kOpenRead | kOpenWrite | kOpenCreate, 0644);
  if (!file) return Fail(file.error());
  const auto deadline = Clock::now() + patience;
  for (;;) {
    auto locked = TryLockInstanceByte(*file);
    if (!locked) return Fail(locked.error());
    if (*locked) break;
    // Tested after the try, so a patience of zero still makes one attempt.
    if (Clock::now() >= deadline) {
      auto head = ReadHead(*file);
      std::optional<int64_t> pid = head ? ParsePid(*head) : std::nullopt;
      std::string who = pid ? fmt::format("pid {}", *pid) : "pid unknown";
      return Fail(Wrapf(ErrAnotherAgent(), "{} ({})", ErrAnotherAgent(), who));
    }
    std::this_thread::sleep_for(50ms);
  }
  // A fresh descriptor writes at the start of the file.
  if (Status st = file->Write(PidRecord(CurrentProcessId())); !st) return Fail(st.error());
  if (Status st = file->Sync(); !st) return Fail(st.error());
  // The lock lasts as long as this file stays open, so the file moves into the result.
  return InstanceLock(std::move(*file));
}

Result<InstanceState> ProbeInstance(const std::string& path) {
  auto file = File::Open(path, kOpenRead);
  if (!file) {
    if (Is(file.error(), ErrNotExist())) return InstanceState{};
    return Fail(file.error());
  }
  InstanceState state;
  auto held = InstanceByteHeld(*file);
  if (!held) return Fail(held.error());
  state.held = *held;
  // A failed read leaves the pid empty and the probe still succeeds.
  if (auto head = ReadHead(*file)) state.pid = ParsePid(*head);
  return state;
}

}  // namespace dz::utils
