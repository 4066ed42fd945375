/*
 * Each write takes the writer's lock, opens the file if it is not open, measures it, shifts the
 * numbered copies once it has outgrown the limit, and then appends. The size measured beforehand
 * travels with the data, because it is the length to cut back to when the append fails.
 * WriterForPath keeps one writer per path string, so loggers naming the same path share one lock
 * and one file handle.
 */
#include "lib/logger/rotate.h"

#include <cstdio>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "lib/base/path.h"
#include "lib/logger/stderr_file.h"

namespace dz::logger {

Status RotateLogWriter::OpenLocked() {
  auto file = File::Open(path_, kOpenWrite | kOpenCreate | kOpenAppend, 0600);
  if (!file) {
    WriteStderrFile("Failed to open log at '" + path_ + "'");
    return Fail(file.error());
  }
  file_ = std::move(*file);
  return Ok();
}

Status RotateLogWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!file_.is_open()) {
    if (auto st = OpenLocked(); !st) return st;
  }
  auto size = file_.Size();
  if (!size) {
    WriteStderrFile("Failed to stat log at '" + path_ + "'");
    return Fail(size.error());
  }
  int64_t size_before = *size;
  // Tested before the append, so an entry may carry the file past the limit: at exactly 1048576
  // bytes it still grows.
  if (*size > kRotateSizeLimit) {
    if (auto st = file_.Close(); !st) {
      WriteStderrFile("Failed to close log at '" + path_ + "'");
      return st;
    }
    auto copy = [this](int n) { return path_ + "_" + std::to_string(n); };
    std::remove(copy(kRotateCopies).c_str());
    // Highest number first, so that each target name has just been vacated: _15 moves to _16, then
    // _14 to _15, down to _1 to _2.
    for (int n = kRotateCopies - 1; n >= 1; --n) std::rename(copy(n).c_str(), copy(n + 1).c_str());
    std::rename(path_.c_str(), copy(1).c_str());
    if (auto st = OpenLocked(); !st) return st;
    size_before = 0;
  }
  return writeWhole(data, size_before);
}

// A line cut short (a full disk takes part of it) would read as a different
// line; the part written is taken back, so the log keeps whole lines only.
Status RotateLogWriter::writeWhole(std::string_view data, int64_t size_before) {
  Status st = file_.Write(data);
  if (!st) {
    WriteStderrFile(fmt::format("Failed to write log at '{}': {}", path_, st.error()));
    std::error_code ignored;
    std::filesystem::resize_file(PathFromUtf8(path_), static_cast<uintmax_t>(size_before), ignored);
  }
  return st;
}

std::shared_ptr<RotateLogWriter> WriterForPath(const std::string& path) {
  static std::mutex mu;
  static auto* writers = new std::map<std::string, std::shared_ptr<RotateLogWriter>>();
  std::lock_guard lock(mu);
  auto& writer = (*writers)[path];
  if (!writer) writer = std::make_shared<RotateLogWriter>(path);
  return writer;
}

}  // namespace dz::logger
