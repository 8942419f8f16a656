// SPDX-License-Identifier: ISC
#pragma once
// The downlink queue of the radio side: /var/iot/downlinks/, one file a
// downlink, holding the same lines as dltx. A file is written under a name
// beginning with a dot and then takes its own name, MOMENT.PID.XXXXXXXX:
// the moment to transmit on the tmst clock as 20 decimal digits (so names
// sort by moment, across tmst's wrap), the writing run's process id and
// eight hexadecimal digits nobody can foresee. A queued file is never
// replaced: the radio side takes the files in name order and removes each.

#include <cstddef>
#include <cstdint>

// Files the queue holds at most; the radio side that stops taking them
// fills it no further.
inline constexpr int QUEUE_CAPACITY = 16;

enum class queue_result {
    queued,
    full,        // QUEUE_CAPACITY files that are not stale: refused
    not_written, // the directory could not be made or the file written
};

// Adds the `length` bytes of `text` to the queue as the downlink of
// `moment` (tmst_now64()'s clock). A full queue is swept of stale files
// first.
[[nodiscard]] queue_result queue_downlink(const char *text, std::size_t length, std::uint64_t moment);

// Removes the queue's stale files (their moment passed more than a minute
// ago, or lies further ahead than any downlink can be: the tmst clock was
// another one when they were written) and what runs that were killed left
// there. Once a run; meant for after the hand-over, off its critical path.
void sweep_queue();
