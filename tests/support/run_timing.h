// SPDX-License-Identifier: ISC
#pragma once
// How long a run went on after a datagram of it reached the stub, for the
// tests that bound a pull's listening: the run's exit less the datagram's
// arrival, both on the monotonic clock.
//
//   ASSERT_EQ(r.datagrams.size(), 2u); // the PUSH_DATA, then the PULL_DATA
//   EXPECT_GE(listened(r), 5s);

#include "tests/support/tarnwick_run.h"

#include <chrono>

// How long the run listened after its PULL_DATA (its second datagram) went
// out. The run must have sent two datagrams (std::out_of_range otherwise).
[[nodiscard]] inline std::chrono::duration<double> listened(const run_result &r)
{
    return r.wall - (r.datagrams.at(1).arrival - r.start);
}
