/*
 * Plans and runs an upgrade as a walk through a graph of versions. Update asks the upgrader for
 * its recorded version, its target and its edges, lets ShortestPath choose the versions to pass
 * through, then looks up and runs one step for each neighbouring pair. Edges and steps are tied
 * together only by the text StepName builds, so that format has to match the key under which an
 * upgrader stores its steps.
 */
#include "lib/updater/updater.h"
#include "lib/logger/components.h"

#include <deque>
#include <optional>

#include "lib/updater/updater_log.h"

namespace dz::updater {
namespace {

std::string StepName(int64_t from, int64_t to) { return fmt::format("Updater_{}_{}", from, to); }

// Breadth-first search: every step weighs 1, so the first path found is a
// shortest one. The versions along it, `from` and `to` included.
std::optional<std::vector<int64_t>> ShortestPath(const std::vector<UpdaterEdge>& edges,
                                                 int64_t from, int64_t to) {
  std::map<int64_t, std::vector<int64_t>> next;
  for (const UpdaterEdge& e : edges) {
    next[e.from].push_back(e.to);
    // Gives a version that no edge leaves an entry too. Without it, 4 in 1 -> 2 -> 3 -> 4 would be
    // missing and the check below would turn it down as a target.
    next.try_emplace(e.to);
  }
  if (!next.contains(from) || !next.contains(to)) return std::nullopt;
  // Doubles as the visited set. `from` is its own predecessor, so a cycle cannot queue it again.
  std::map<int64_t, int64_t> came_from{{from, from}};
  std::deque<int64_t> queue{from};
  while (!queue.empty()) {
    int64_t v = queue.front();
    queue.pop_front();
    if (v == to) break;
    for (int64_t w : next[v]) {
      if (came_from.try_emplace(w, v).second) queue.push_back(w);
    }
  }
  if (!came_from.contains(to)) return std::nullopt;
  // Built backwards: from 2 to 4 this holds 4, 3, 2 and is returned as 2, 3, 4.
  std::vector<int64_t> path{to};
  while (path.back() != from) path.push_back(came_from[path.back()]);
  return std::vector<int64_t>(path.rbegin(), path.rend());
}

}  // namespace

DZ_PACKAGE_LOGGER(Log, "lib_updater")

const Error& ErrNoPath() {
  static const Error err = Error::Sentinel("Updater find no path");
  return err;
}
const Error& ErrNoEdgeFunction() {
  static const Error err = Error::Sentinel("No corresponding edge function");
  return err;
}
const Error& ErrUpdateEdgeFailed() {
  static const Error err = Error::Sentinel("Update edge failed");
  return err;
}

Status Update(IUpdater& updater) {
  LOG_INFO(Log(), "Start to update {}", updater.TypeName());
  const int64_t to = updater.getToVersion();
  auto from = updater.getFromVersion();
  if (!from) return Fail(from.error());
  if (*from == to) {
    LOG_INFO(Log(), "Already Up-to-date");
    return Ok();
  }
  // A recorded version above the target gets no special case: when no edge leads down to the
  // target, it ends in ErrNoPath.
  auto path = ShortestPath(updater.getEdges(), *from, to);
  if (!path) {
    LOG_ERROR(Log(), "Failed to find update path from {} to {}", *from, to);
    return Fail(ErrNoPath());
  }
  for (size_t i = 0; i + 1 < path->size(); ++i) {
    const std::string name = StepName((*path)[i], (*path)[i + 1]);
    Step step = updater.FindStep(name);
    if (!step) {
      LOG_ERROR(Log(), "Cannot find function of {}", name);
      return Fail(ErrNoEdgeFunction());
    }
    if (auto st = step(); !st) {
      LOG_ERROR(Log(), "{} failed, {}", name, st.error());
      return Fail(ErrUpdateEdgeFailed());
    }
  }
  if (auto st = updater.SetVersion(to); !st) return st;
  LOG_INFO(Log(), "Update {} success from {} to {}", updater.TypeName(), *from, to);
  return Ok();
}

Status UpdateConfig(const crypto::KeyChain& keys) {
  ConfigUpdater updater(keys);
  return Update(updater);
}

}  // namespace dz::updater
