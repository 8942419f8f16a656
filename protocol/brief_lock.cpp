// SPDX-License-Identifier: ISC
// A bounded wait for an exclusive flock.

#include "protocol/brief_lock.h"

#include <cerrno>
#include <ctime>
#include <sys/file.h>

bool lock_briefly(int fd, int tries, long pause_us)
{
    for (int i = 0; i < tries; i++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        // A lock held elsewhere or an interrupted call is retried; any other error gives up at
        // once.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        // With 5 tries at 20000 us, the wait is about 100 ms. pause_us must stay below 1000000 to
        // be a valid tv_nsec.
        timespec pause{0, pause_us * 1000};
        nanosleep(&pause, nullptr);
    }
    return false;
}
