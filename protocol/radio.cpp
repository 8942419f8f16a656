// SPDX-License-Identifier: ISC
// The clock of the rxpk's tmst: the wall clock or CLOCK_MONOTONIC, in
// microseconds.

#include "protocol/radio.h"

#include <time.h>

namespace {

TmstClock chosen_clock = TmstClock::realtime;
// Index 0 holds the wall clock's reading and index 1 the monotonic one; both stay 0 until
// tmst_clock_read_start runs.
std::uint64_t start_reading[2] = {0, 0};

std::uint64_t read_clock(TmstClock clock)
{
    timespec now{};
    clock_gettime(clock == TmstClock::monotonic ? CLOCK_MONOTONIC : CLOCK_REALTIME, &now);
    // Whole seconds become microseconds and the nanoseconds are truncated: tv_sec 3 with tv_nsec
    // 1999 gives 3000001.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

} // namespace

void tmst_clock_use(TmstClock clock)
{
    chosen_clock = clock;
}

std::uint64_t tmst_now64()
{
    return read_clock(chosen_clock);
}

std::uint32_t tmst_now()
{
    return static_cast<std::uint32_t>(tmst_now64());
}

void tmst_clock_read_start()
{
    start_reading[0] = read_clock(TmstClock::realtime);
    start_reading[1] = read_clock(TmstClock::monotonic);
}

std::uint32_t tmst_at_start()
{
    // This reads the start reading of the clock chosen now, so choose the clock before calling.
    return static_cast<std::uint32_t>(start_reading[chosen_clock == TmstClock::monotonic ? 1 : 0]);
}
