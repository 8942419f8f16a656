// SPDX-License-Identifier: ISC
// The files of the radio side: the sweep of the temporary files killed runs
// left, the replacement of a file in one step, and a downlink's dltx and
// dldata.

#include "protocol/handover.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "forwarder/debug_log.h"
#include "protocol/radio.h"
#include "protocol/txpk.h"

static constexpr const char *IOT_DIR = "/var/iot";
static constexpr const char *DLDATA_PATH = "/var/iot/dldata";
static constexpr const char *DLTX_PATH = "/var/iot/dltx";
static constexpr const char *PULL_DATA_PATH = "/var/iot/pull_data";
static constexpr std::size_t PATH_SIZE = 64;
// dltx: the data text and the other lines, which take about 200 characters.
static constexpr std::size_t DLTX_TEXT_SIZE = DATA_TEXT_SIZE + 512;

// The temporary files this program writes next to the files it replaces,
// each named PREFIX.PID.
static constexpr const char *TEMP_PREFIXES[] = {".dldata.", ".dltx.", ".pull_data."};
// Entries of /var/iot looked at in a sweep for leftovers.
static constexpr int SWEEP_LIMIT = 1024;

// Removes the temporary files of runs that were killed before they could
// rename or remove them (on a router /var is RAM): those named PREFIX.PID
// whose process no longer exists. Once a run; never follows a name out of
// /var/iot.
static void sweep_leftovers()
{
    static bool swept;
    if (swept)
        return;
    swept = true;
    DIR *dir = opendir(IOT_DIR);
    if (!dir)
        return;
    const dirent *e;
    for (int seen = 0; seen < SWEEP_LIMIT && (e = readdir(dir)) != nullptr; seen++) {
        for (const char *prefix : TEMP_PREFIXES) {
            std::size_t n = std::strlen(prefix);
            if (std::strncmp(e->d_name, prefix, n) != 0)
                continue;
            const char *digits = e->d_name + n;
            long pid = 0;
            const char *d = digits;
            for (; *d >= '0' && *d <= '9' && pid < 100000000; d++)
                pid = pid * 10 + (*d - '0');
            if (d == digits || *d != '\0' || pid <= 0 || pid == getpid())
                continue;
            if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                unlinkat(dirfd(dir), e->d_name, 0);
        }
    }
    closedir(dir);
}

enum class replace_result {
    replaced,
    not_opened,  // the temporary file could not be made: nothing changed
    not_written, // writing or renaming it failed: nothing changed either
};

// Replaces `path` with `len` bytes in one step: the bytes go to a file of
// this run's own in the same directory, which then takes the name. A reader
// sees the old file or the new one, never a part of either; runs that
// overlap never share a temporary file.
static replace_result replace_file(const char *path, const char *temp_prefix, const void *bytes, std::size_t len)
{
    sweep_leftovers();
    char temp[PATH_SIZE];
    std::snprintf(temp, sizeof temp, "%s/%s%ld", IOT_DIR, temp_prefix, static_cast<long>(getpid()));
    // A fresh file of our own: whatever sits at that name (a file a crashed
    // run left, a link someone planted) is removed, never written through.
    unlink(temp);
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0)
        return replace_result::not_opened;

    const auto *p = static_cast<const std::uint8_t *>(bytes);
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bool written = done == len;
    if (close(fd) != 0)
        written = false;
    if (!written || std::rename(temp, path) != 0) {
        unlink(temp);
        return replace_result::not_written;
    }
    return replace_result::replaced;
}

void copy_pull_data(const std::uint8_t *datagram, std::size_t length)
{
    (void)replace_file(PULL_DATA_PATH, ".pull_data.", datagram, length);
}

// Appends a formatted piece to `text` (capacity DLTX_TEXT_SIZE, *used
// characters so far). False, with `text` as it was, when it does not fit.
[[gnu::format(printf, 3, 4)]] static bool append(char *text, std::size_t *used, const char *fmt, ...)
{
    std::size_t room = DLTX_TEXT_SIZE - *used;
    std::va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text + *used, room, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<std::size_t>(n) >= room) {
        text[*used] = '\0';
        return false;
    }
    *used += static_cast<std::size_t>(n);
    return true;
}

// /var/iot/dltx: the downlink's transmit parameters, one key=value a line.
// A text that does not fit (it always does) is not written, as a write
// that fails.
static void write_dltx(const pull_texts &texts, const txpk_params &t, int size, const std::uint32_t *uplink_tmst)
{
    char text[DLTX_TEXT_SIZE];
    std::size_t used = 0;
    bool fits = append(text, &used, "data=%s\nsize=%i\nfreq=%u\ndatr=%s\nsf=%u\nbw=%u\ncodr=%s\n", texts.data_text,
                       size, t.freq_hz, t.datr, t.sf, t.bw, t.codr);
    if (fits && t.has_powe)
        fits = append(text, &used, "powe=%i\n", t.powe);
    if (fits)
        fits = append(text, &used, "ipol=%i\nncrc=%i\nimme=%i\n", t.ipol, t.ncrc, t.imme);
    if (fits && t.has_tmst)
        fits = append(text, &used, "tmst=%u\n", t.tmst);
    if (fits && t.has_tmst && !t.imme && uplink_tmst)
        fits = append(text, &used, "delay_us=%u\n", t.tmst - *uplink_tmst);
    replace_result result = fits ? replace_file(DLTX_PATH, ".dltx.", text, used) : replace_result::not_written;
    if (result == replace_result::not_opened)
        log_debug(LOG_INFO, "fail to open %s", DLTX_PATH);
    else if (result == replace_result::not_written)
        log_debug(LOG_INFO, "downlink message fail to write");
}

handover_result hand_over(const pull_texts &texts, int payload_len, const char *json, std::size_t json_length,
                          const std::uint32_t *uplink_tmst)
{
    txpk_params t;
    read_txpk(json, json_length, &t);
    if (!txpk_is_lora(t)) {
        log_debug(LOG_WARNING, "WARNING: [down] txpk modulation %s is not LORA: not handed over", t.modu);
        return handover_result::not_lora;
    }
    if (!t.imme && !t.has_tmst && t.has_tmms) {
        log_debug(LOG_WARNING,
                  "WARNING: [down] txpk gives only tmms (GPS time), which this gateway does not have: not handed over");
        return handover_result::gps_time_only;
    }

    write_dltx(texts, t, payload_len, uplink_tmst);
    replace_result result = replace_file(DLDATA_PATH, ".dldata.", texts.payload, static_cast<std::size_t>(payload_len));
    if (result == replace_result::not_opened) {
        log_debug(LOG_INFO, "fail to open %s", DLDATA_PATH);
        return handover_result::not_written;
    }
    if (result == replace_result::not_written) {
        log_debug(LOG_INFO, "downlink message fail to write");
        return handover_result::not_written;
    }
    // The moment is the uplink's tmst + delay_us, i.e. the txpk's tmst, on
    // the clock the rxpk's tmst came from.
    if (t.has_tmst && !t.imme && uplink_tmst) {
        auto late = static_cast<std::int32_t>(tmst_now() - t.tmst);
        if (late > 0) {
            log_debug(LOG_WARNING, "WARNING: [down] downlink handed over %i us after its moment",
                      static_cast<int>(late));
            return handover_result::late;
        }
    }
    return handover_result::handed_over;
}
