// RotateLogWriter and the CRLF converter in front of it.
//
// RotateLogWriter appends to one log file and, before a write that finds the
// file larger than 1 MiB, rotates it: path_16 is dropped, path_n becomes
// path_(n+1), path becomes path_1. Failures of the file are reported to the
// standard-error file and returned; the next write tries again.
//
// Thread safety: RotateLogWriter serialises its writes. CrlfWriter is used
// under its owner's lock.

#ifndef DZ_LOGGER_ROTATE_H_
#define DZ_LOGGER_ROTATE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/file.h"

namespace dz::logger {

constexpr int64_t kRotateSizeLimit = 1 << 20;  // 1 MiB
constexpr int kRotateCopies = 16;

class RotateLogWriter {
 public:
  explicit RotateLogWriter(std::string path) : path_(std::move(path)) {}
  Status Write(std::string_view data);

 private:
  Status OpenLocked();
  Status writeWhole(std::string_view data, int64_t size_before);
  std::mutex mu_;
  const std::string path_;
  File file_;
};

// The process-wide writer for `path` (created on first use).
std::shared_ptr<RotateLogWriter> WriterForPath(const std::string& path);

// Turns every "\n" into "\r\n" with a 4096-byte output buffer, writing full
// buffers to `sink`; a pair is never split across two writes.
class CrlfConverter {
 public:
  static constexpr size_t kBufferSize = 4096;
  // Converts `input` and hands the output to `sink` in pieces of at most
  // kBufferSize bytes.
  template <typename Sink>
  static void Convert(std::string_view input, Sink&& sink) {
    char out[kBufferSize];
    size_t n = 0;
    for (char c : input) {
      size_t need = c == '\n' ? 2 : 1;
      if (n + need > kBufferSize) {
        sink(std::string_view(out, n));
        n = 0;
      }
      if (c == '\n') out[n++] = '\r';
      out[n++] = c;
    }
    if (n > 0) sink(std::string_view(out, n));
  }
};

}  // namespace dz::logger

#endif  // DZ_LOGGER_ROTATE_H_
