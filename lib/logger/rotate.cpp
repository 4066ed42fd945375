#include "lib/logger/rotate.h"

#include <cstdio>
#include <map>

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
  if (*size > kRotateSizeLimit) {
    if (auto st = file_.Close(); !st) {
      WriteStderrFile("Failed to close log at '" + path_ + "'");
      return st;
    }
    auto copy = [this](int n) { return path_ + "_" + std::to_string(n); };
    std::remove(copy(kRotateCopies).c_str());
    for (int n = kRotateCopies - 1; n >= 1; --n) std::rename(copy(n).c_str(), copy(n + 1).c_str());
    std::rename(path_.c_str(), copy(1).c_str());
    if (auto st = OpenLocked(); !st) return st;
  }
  return file_.Write(data);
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
