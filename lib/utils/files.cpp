#include "lib/utils/files.h"
#include "lib/base/path.h"

#include <algorithm>
#include <filesystem>
#include <random>

#include "lib/base/json.h"

namespace dz::utils {
namespace {

Error OpenError(const std::string& path, const Error& cause) {
  return Wrapf(cause, "Failed to open file '{}' ({})", path, cause);
}

Error WriteError(const std::string& path, const Error& cause) {
  return Wrapf(cause, "Failed to write file '{}' ({})", path, cause);
}

// The mode the replacement gets: that of the file it replaces (as a write in
// place would keep it), else `mode`. Opening the old file for writing also
// refuses, with the usual error, a target the process may not write to.
Result<unsigned> ReplacementMode(const std::string& path, unsigned mode) {
  auto old = File::Open(path, kOpenWrite);
  if (!old) {
    if (Is(old.error(), ErrNotExist())) return mode;
    return Fail(OpenError(path, old.error()));
  }
  auto old_mode = old->Mode();
  return old_mode ? *old_mode : mode;
}

constexpr size_t kRandomDigits = 16;
constexpr std::string_view kTemporaryEnd = ".tmp";

std::string RandomSuffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:0{}x}", generator(), kRandomDigits);
}

std::string TemporaryName(const std::string& target_name) {
  return fmt::format(".{}.{}{}", target_name, RandomSuffix(), kTemporaryEnd);
}

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `name` has the form TemporaryName gives: "." name "." digits ".tmp".
bool IsTemporaryName(std::string_view name) {
  constexpr size_t kTail = 1 + kRandomDigits + kTemporaryEnd.size();  // ".<digits>.tmp"
  if (name.size() < 2 + kTail || name.front() != '.' || !name.ends_with(kTemporaryEnd)) {
    return false;
  }
  const std::string_view tail = name.substr(name.size() - kTail);
  return tail.front() == '.' && IsLowerHex(tail.substr(1, kRandomDigits));
}

// A new file next to `path`, created exclusively (never following a link
// someone left under the name).
Result<File> CreateTemporary(const std::string& path, unsigned mode, std::string& temp_path) {
  const std::filesystem::path target = PathFromUtf8(path);
  Error last = ErrExist();
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp_path = PathToUtf8(target.parent_path() /
                           PathFromUtf8(TemporaryName(PathToUtf8(target.filename()))));
    auto file = File::Open(temp_path, kOpenWrite | kOpenCreate | kOpenExclusive, mode);
    if (file) return file;
    if (!Is(file.error(), ErrExist())) return Fail(OpenError(path, file.error()));
    last = file.error();
  }
  return Fail(OpenError(path, last));
}

Status FillTemporary(File& file, const std::string& path, std::string_view data, unsigned mode,
                     Env& env) {
  // Exactly `mode`: the umask narrowed the creation mode.
  if (auto st = file.SetMode(mode); !st) return Fail(WriteError(path, st.error()));
  if (auto st = file.Write(data); !st) return Fail(WriteError(path, st.error()));
  if (auto st = env.SyncFile(file); !st) return st;
  if (auto st = file.Close(); !st) return Fail(WriteError(path, st.error()));
  return Ok();
}

// `err` with every mention of `from` replaced by `to`, through the whole
// cause chain. A node that does not change is kept as it is, so the
// well-known errors in the chain keep their identity.
Error Renamed(const Error& err, std::string_view from, std::string_view to) {
  std::string message = err.message();
  for (size_t at = message.find(from); at != std::string::npos; at = message.find(from, at)) {
    message.replace(at, from.size(), to);
    at += to.size();
  }
  if (err.cause() != nullptr) return Error::Wrap(message, Renamed(*err.cause(), from, to));
  return message == err.message() ? err : Error(std::move(message));
}

}  // namespace

Result<std::string> ReadFileToBytes(const std::string& path) { return ReadFileToString(path); }

Status WriteFile(const std::string& path, std::string_view data, unsigned flags, unsigned mode) {
  auto file = File::Open(path, flags, mode);
  if (!file) return Fail(OpenError(path, file.error()));
  if (auto st = file->Write(data); !st) return Fail(WriteError(path, st.error()));
  if (auto st = file->Sync(); !st) return st;
  (void)file->Close();  // a close failure is ignored: the data is on disk
  return Ok();
}

Status ReplaceFile(const std::string& path, std::string_view data, unsigned mode, Env& env) {
  auto final_mode = ReplacementMode(path, mode);
  if (!final_mode) return Fail(final_mode.error());
  std::string temp_path;
  auto file = CreateTemporary(path, *final_mode, temp_path);
  Status st = file ? FillTemporary(*file, path, data, *final_mode, env) : Fail(file.error());
  if (st) {
    st = env.RenameFile(temp_path, path);
    if (!st) st = Fail(WriteError(path, st.error()));
  }
  if (!st) {
    if (file) {
      // Closed first: Windows does not remove a file that is still open.
      (void)file->Close();
      (void)RemoveFile(temp_path);  // the old file is untouched
    }
    // The temporary is this writer's own business: the operator knows the
    // file by its real name.
    return Fail(Renamed(st.error(), temp_path, path));
  }
  // Without this the rename itself may be lost at a power cut.
  const std::filesystem::path folder = PathFromUtf8(path).parent_path();
  return env.SyncFolder(folder.empty() ? "." : PathToUtf8(folder));
}
Result<std::vector<std::string>> RemoveStaleTemporaries(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(PathFromUtf8(folder), ec);
  if (ec) return Fail(PathError("open", folder, ec.value()));
  std::vector<std::string> removed;
  // increment(ec), not ++: the range-for form throws.
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const auto& entry = *entries;
    if (!IsTemporaryName(PathToUtf8(entry.path().filename()))) continue;
    // symlink_status: a link is judged as the link, not as what it names.
    std::error_code status_ec;
    if (!std::filesystem::is_regular_file(entry.symlink_status(status_ec))) continue;
    if (RemoveFile(PathToUtf8(entry.path()))) removed.push_back(PathToUtf8(entry.path()));
  }
  if (ec) return Fail(PathError("readdir", folder, ec.value()));
  return removed;
}

Result<nlohmann::json> ReadFileToJson(const std::string& path) {
  auto bytes = ReadFileToBytes(path);
  if (!bytes) return Fail(bytes.error());
  return ParseJson(*bytes);
}

}  // namespace dz::utils
