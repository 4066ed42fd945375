// A fleet of agents after a directory restart, simulated with the agent's
// own redial delay (lib/base/backoff.h). The directory drops every session
// at once; the agents notice over the first 0.4 s (as the measured fleet
// did: a quarter of it in the busiest 100 ms); the directory refuses every
// dial for the refusal window and then accepts all; a dial costs 4-40 ms
// (the measured spread between a wait's end and the next dial).
//
// Prints, per form and window: the peak dials in any 100 ms, the total dials
// and the time until every agent is connected again.
//
//   fleet_sim [AGENTS] [SEED]     (defaults 100000, 1)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <random>
#include <vector>

#include "lib/base/backoff.h"

namespace {

using dz::BackOffForm;

struct Figures {
  int peak_per_100ms = 0;
  double peak_at = 0;
  long total_dials = 0;
  double all_back_after = 0;
};

constexpr double kNoticeSpread = 0.4;
constexpr double kDialMin = 0.004, kDialMax = 0.040;

double Seconds(dz::Duration d) { return std::chrono::duration<double>(d).count(); }

// Decorrelated jitter (each wait drawn between 1 s and three times the last,
// at most 10 s) needs the previous wait, so it is simulated here only.
double Decorrelated(int failures, double previous, double fraction) {
  if (failures <= 0) return 3.0 * fraction;
  double high = std::min(10.0, std::max(1.0, previous * 3.0));
  return 1.0 + (high - 1.0) * fraction;
}

enum class Form { kFixed, kFull, kEqual, kDecorrelated };

const char* Name(Form f) {
  switch (f) {
    case Form::kFixed:
      return "fixed 0,1,3,7,10";
    case Form::kFull:
      return "full jitter";
    case Form::kEqual:
      return "equal jitter";
    case Form::kDecorrelated:
      return "decorrelated";
  }
  return "?";
}

Figures Simulate(Form form, int agents, double refusal, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Agent {
    int failures = 0;
    double previous = 0;
  };
  std::vector<Agent> fleet(agents);
  // (time a dial starts, agent)
  using Event = std::pair<double, int>;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> dials;
  auto next_wait = [&](Agent& a) {
    double f = unit(rng);
    double wait = 0;
    switch (form) {
      case Form::kFixed:
        wait = Seconds(dz::RedialDelay(BackOffForm::kFixed, a.failures, f));
        break;
      case Form::kFull:
        wait = Seconds(dz::RedialDelay(BackOffForm::kFullJitter, a.failures, f));
        break;
      case Form::kEqual:
        wait = Seconds(dz::RedialDelay(BackOffForm::kEqualJitter, a.failures, f));
        break;
      case Form::kDecorrelated:
        wait = Decorrelated(a.failures, a.previous, f);
        break;
    }
    a.previous = wait;
    return wait + kDialMin + (kDialMax - kDialMin) * unit(rng);
  };
  for (int i = 0; i < agents; ++i) {
    double noticed = kNoticeSpread * unit(rng);
    dials.push({noticed + next_wait(fleet[i]), i});
  }
  std::vector<int> bins;
  Figures out;
  while (!dials.empty()) {
    auto [at, i] = dials.top();
    dials.pop();
    ++out.total_dials;
    size_t bin = static_cast<size_t>(at * 10);
    if (bins.size() <= bin) bins.resize(bin + 1);
    ++bins[bin];
    if (at >= refusal) {
      out.all_back_after = std::max(out.all_back_after, at);
      continue;
    }
    Agent& a = fleet[i];
    ++a.failures;
    dials.push({at + next_wait(a), i});
  }
  for (size_t b = 0; b < bins.size(); ++b) {
    if (bins[b] > out.peak_per_100ms) {
      out.peak_per_100ms = bins[b];
      out.peak_at = static_cast<double>(b) / 10;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int agents = argc > 1 ? std::atoi(argv[1]) : 100000;
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::printf("%d agents; the agent's form: %s\n", agents,
              dz::kAgentBackOff == BackOffForm::kEqualJitter  ? "equal jitter"
              : dz::kAgentBackOff == BackOffForm::kFullJitter ? "full jitter"
                                                              : "fixed");
  for (double refusal : {0.0, 5.0, 30.0}) {
    std::printf("\ndirectory refuses for %.0f s after the restart\n", refusal);
    std::printf("  %-18s %12s %10s %12s %10s %14s\n", "form", "peak/100ms", "peak at",
                "total dials", "vs fixed", "all back after");
    long fixed_total = 0;
    for (Form f : {Form::kFixed, Form::kFull, Form::kEqual, Form::kDecorrelated}) {
      Figures r = Simulate(f, agents, refusal, seed);
      if (f == Form::kFixed) fixed_total = r.total_dials;
      std::printf("  %-18s %12d %9.1fs %12ld %9.2fx %13.1fs\n", Name(f), r.peak_per_100ms,
                  r.peak_at, r.total_dials, static_cast<double>(r.total_dials) / fixed_total,
                  r.all_back_after);
    }
  }
}
