// The routes that the routing memory's tests record outcomes for, all of the test world, and the
// moment their clocks start at.
#pragma once

#include <chrono>
#include <string>

#include "support/test_world.hpp"
#include "upstream/route_memory.hpp"

namespace corvane::testing {

inline const RouteId WORKER{RouteKind::worker, "", WORKER_NAMES[0]};
inline const RouteId TCP3{RouteKind::dc_tcp, "", std::string(DC3_ADDRESS) + ":443"};
inline const RouteId GATEWAY2{RouteKind::gateway, "2", GATEWAY_ADDRESS};

/// Far from the clock's zero, which a record holds for "never": nothing a test does at its first
/// moments reads as long ago.
inline const SteadyTime T0 = SteadyTime{} + std::chrono::hours(1000);

}  // namespace corvane::testing
