// SPDX-License-Identifier: ISC
// The radio side's words about a frame, read with integer arithmetic alone.

#include "protocol/frame_words.h"

#include <cstring>
#include <syslog.h>

#include "forwarder/debug_log.h"

// True and *value set when `text` is digits alone (leading zeros allowed),
// at least one, whose number is at most `high`.
static bool whole_number(const char *text, std::uint32_t high, std::uint32_t *value)
{
    if (*text == '\0')
        return false;
    std::uint64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        if (v > high)
            return false;
    }
    *value = static_cast<std::uint32_t>(v);
    return true;
}

// An SNR: an optional minus, digits, and optionally a point and one digit,
// from -30 to 20 dB. *tenths in tenths of a dB.
static bool snr(const char *text, int *tenths, bool *decimal)
{
    bool negative = *text == '-';
    if (negative)
        text++;
    const char *point = std::strchr(text, '.');
    std::uint32_t whole = 0;
    std::uint32_t tenth = 0;
    if (point) {
        // One digit after the point, one at least before it.
        if (point == text || point[1] < '0' || point[1] > '9' || point[2] != '\0')
            return false;
        char digits[8];
        std::size_t n = static_cast<std::size_t>(point - text);
        if (n >= sizeof digits)
            return false;
        std::memcpy(digits, text, n);
        digits[n] = '\0';
        if (!whole_number(digits, 30, &whole))
            return false;
        tenth = static_cast<std::uint32_t>(point[1] - '0');
    } else if (!whole_number(text, 30, &whole)) {
        return false;
    }
    int v = static_cast<int>(whole * 10 + tenth);
    if (negative)
        v = -v;
    if (v < -300 || v > 200)
        return false;
    *tenths = v;
    *decimal = point != nullptr;
    return true;
}

// A LoRa rate as the rxpk names it: SF7 to SF12, then BW125, BW250 or BW500.
static bool lora_rate(const char *text)
{
    static constexpr const char *BANDWIDTHS[] = {"BW125", "BW250", "BW500"};
    if (std::strncmp(text, "SF", 2) != 0)
        return false;
    const char *p = text + 2;
    if (p[0] >= '7' && p[0] <= '9')
        p += 1;
    else if (p[0] == '1' && p[1] >= '0' && p[1] <= '2')
        p += 2;
    else
        return false;
    for (const char *bw : BANDWIDTHS)
        if (std::strcmp(p, bw) == 0)
            return true;
    return false;
}

// Reads one word with a known key into *out. False when its value is not
// valid; true for a word that is not this program's.
static bool read_word(const char *word, frame_words *out)
{
    if (std::strncmp(word, "tmst=", 5) == 0) {
        std::uint32_t v = 0;
        if (!whole_number(word + 5, 0xffffffffu, &v))
            return false;
        out->has_tmst = true;
        out->tmst = v;
    } else if (std::strncmp(word, "lsnr=", 5) == 0) {
        int tenths = 0;
        bool decimal = false;
        if (!snr(word + 5, &tenths, &decimal))
            return false;
        out->has_lsnr = true;
        out->lsnr_tenths = tenths;
        out->lsnr_decimal = decimal;
    } else if (std::strncmp(word, "datr=", 5) == 0) {
        if (!lora_rate(word + 5))
            return false;
        out->has_datr = true;
        std::memset(out->datr, 0, sizeof out->datr);
        std::memcpy(out->datr, word + 5, std::strlen(word + 5));
    } else if (std::strncmp(word, "freq=", 5) == 0) {
        std::uint32_t v = 0;
        if (!whole_number(word + 5, 0xffffffffu, &v) || v == 0)
            return false;
        out->has_freq = true;
        out->freq_hz = v;
    }
    return true;
}

void read_frame_words(const char *prog, char *const *words, int count, frame_words *out)
{
    for (int i = 0; i < count; i++) {
        if (words[i] && !read_word(words[i], out))
            log_debug(LOG_NOTICE, "%s: argument '%s' is not valid: ignored", prog, words[i]);
    }
}
