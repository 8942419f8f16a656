// SPDX-License-Identifier: ISC
// The clock of the rxpk's tmst.

#include "protocol/radio.h"

#include <sys/time.h>

std::uint32_t tmst_now()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<std::uint32_t>(now.tv_sec) * 1000000u + static_cast<std::uint32_t>(now.tv_usec);
}
