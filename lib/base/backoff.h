// Waits before the agent dials the directory again.
//
// The steps 1, 3, 7 and 10 s are upper bounds; each wait is drawn at random
// below its bound, so that a fleet that loses its directory at one moment
// does not come back in waves at one moment. bench/fleet/fleet_sim runs a
// fleet of 100,000 through these same functions to compare the forms.
//
// Thread safety: RedialDelay is pure; ProcessRandomFraction may be called
// from any thread.

#ifndef DZ_BASE_BACKOFF_H_
#define DZ_BASE_BACKOFF_H_

#include <functional>

#include "lib/base/context.h"

namespace dz {

enum class BackOffForm {
  kFixed,        // the bound itself, every agent alike
  kFullJitter,   // anywhere below the bound
  kEqualJitter,  // the upper half below the bound: fewer dials under a long refusal
};

// The form the agent uses (chosen with bench/fleet/fleet_sim).
inline constexpr BackOffForm kAgentBackOff = BackOffForm::kEqualJitter;

// The bound of the wait after `failures` consecutive failed turns: 1, 3, 7,
// then 10 s; for 0 (the first redial after a session ended) 3 s.
Duration RedialBound(int failures);

// The wait after `failures` consecutive failed turns, `fraction` being a
// uniform draw in [0, 1]. The first redial after a session ended is drawn
// over its whole bound in every jittered form: the wave after a directory
// restart is spread as widely as 3 s allows; later waits follow `form`.
// kFixed gives the plain steps 0, 1, 3, 7, 10 s.
Duration RedialDelay(BackOffForm form, int failures, double fraction);

// A uniform draw in [0, 1] from the process's own generator, seeded once per
// process from the system's entropy (never from anything a cloned machine
// shares with its siblings).
double ProcessRandomFraction();

}  // namespace dz

#endif  // DZ_BASE_BACKOFF_H_
