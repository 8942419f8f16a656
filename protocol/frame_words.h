// SPDX-License-Identifier: ISC
#pragma once
// The words the radio side may add after a frame's RSSI and SIZE, each
// `key=value`: what it knows of the frame better than the settings do.
//
//   tmst=N        its own timestamp of the frame's end, microseconds modulo
//                 2^32 on the tmst clock: 0 to 4294967295
//   lsnr=X        the frame's SNR in dB, -30 to 20, at most one decimal
//   datr=SFnBWm   the rate the frame came at: SF7 to SF12, BW125, 250 or 500
//   freq=Hz       the frequency it came on, a whole number of hertz, not 0
//
// A word with another key, or none, is not this program's: it is passed
// over silently, so that a radio side may say more than this version reads.

#include <cstdint>

struct frame_words {
    bool has_tmst = false;
    std::uint32_t tmst = 0;
    bool has_lsnr = false;
    int lsnr_tenths = 0;       // dB x 10
    bool lsnr_decimal = false; // given with a decimal: printed with one
    bool has_datr = false;
    char datr[12] = ""; // "SF12BW500" at the longest
    bool has_freq = false;
    std::uint32_t freq_hz = 0;
};

// Reads `count` words into *out; a later valid word replaces an earlier
// one. A word with a known key and a value that is not valid leaves the
// value unset and logs one notice line (the gate of log_debug applies).
void read_frame_words(const char *prog, char *const *words, int count, frame_words *out);
