// SPDX-License-Identifier: ISC
// The bound on waiting for a lock on the configuration file: an interval
// timer whose signal, installed without SA_RESTART, makes a blocked flock
// fail with EINTR. From then on the backends read the file without the
// lock, and say so here.

#include "uci/uci_reader.h"

#include <csignal>
#include <sys/time.h>

static constexpr unsigned REPEAT_MS = 100;

static volatile std::sig_atomic_t expired;
static bool read_unlocked;

static void on_alarm(int)
{
    expired = 1;
}

void cfg_lock_deadline_start(unsigned ms)
{
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    // A signal mask survives exec: a SIGALRM that whoever started the
    // program blocked would never end the wait. One already pending comes
    // in here, to the handler, before the time starts.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    expired = 0;
    read_unlocked = false;
    itimerval t{};
    t.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    t.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    // A signal that comes between a lookup's look at the flag and its flock
    // would leave that flock waiting: the timer fires again until stopped.
    // Reads of a regular file are not interrupted by it.
    t.it_interval.tv_usec = static_cast<suseconds_t>(REPEAT_MS * 1000);
    setitimer(ITIMER_REAL, &t, nullptr);
}

void cfg_lock_deadline_stop()
{
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    // Ignored, not the default: a tick of the timer that fired just before
    // it stopped may still be pending, and by default it would end the run.
    // Ignoring a signal discards it.
    signal(SIGALRM, SIG_IGN);
}

bool cfg_lock_wait_expired()
{
    return expired != 0;
}

void cfg_note_read_without_lock()
{
    read_unlocked = true;
}

bool cfg_read_without_lock()
{
    return read_unlocked;
}
