#include <time.h>

#include <mutex>

#include "lib/base/time.h"

namespace dz {

LocalTime ToLocalTime(WallTime t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  // tm_zone points into the C library's time-zone state, which another
  // thread's localtime_r may reallocate: conversion and copy happen under one
  // lock.
  static std::mutex zone_mu;
  std::lock_guard lock(zone_mu);
  localtime_r(&tt, &tm);
  return LocalTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<long>(std::chrono::nanoseconds(since - secs).count()),
                   tm.tm_gmtoff,
                   tm.tm_zone ? tm.tm_zone : ""};
}

}  // namespace dz
