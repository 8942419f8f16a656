// SPDX-License-Identifier: ISC
#pragma once
// An exclusive flock on a descriptor, tried `tries` times `pause_us` apart:
// a run that is handing over a downlink waits a bounded time, never for a
// lock another process keeps. True when it is held.

[[nodiscard]] bool lock_briefly(int fd, int tries, long pause_us);
