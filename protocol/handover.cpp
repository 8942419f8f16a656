// SPDX-License-Identifier: ISC
// The files of the radio side: the replacement of a file in one step, a
// downlink's dltx, dldata and queue file, and after the hand-over the sweep
// of what killed runs left.

#include "protocol/handover.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "codec/base64.h"
#include "forwarder/debug_log.h"
#include "forwarder/settings.h"
#include "protocol/airtime.h"
#include "protocol/downlink_queue.h"
#include "protocol/iot_dir.h"
#include "protocol/radio.h"
#include "protocol/region.h"
#include "protocol/tx_ledger.h"
#include "protocol/txpk.h"

// The files' paths as the log lines name them.
static constexpr const char *DLDATA_PATH = "/var/iot/dldata";
static constexpr const char *DLTX_PATH = "/var/iot/dltx";
// The padded base64 text of the longest frame and the room b64_encode asks
// for beyond it (the NUL and one spare byte).
static constexpr int DATA_B64_SIZE = (MAX_FRAME_SIZE + 2) / 3 * 4 + 2;
// A moment closer than this is too late for any radio: its start-up, a
// margin and the jitter of the radio side's loop. Further ahead than this
// no receive window of a device lies.
static constexpr std::int32_t NEAREST_AHEAD_US = 32500;
static constexpr std::int32_t FURTHEST_AHEAD_US = 30000000;
// dltx: the data text and the other lines, which take about 200 characters.
static constexpr std::size_t DLTX_TEXT_SIZE = DATA_B64_SIZE + 300;
// PREFIX.PID.XXXXXXXX
static constexpr std::size_t TEMP_NAME_SIZE = 40;

// The temporary files this program writes next to the files it replaces,
// each named PREFIX.PID.XXXXXXXX: the process id, then eight hexadecimal
// digits drawn afresh for each file, which no other user can foresee.
static constexpr const char *TEMP_PREFIXES[] = {".dldata.", ".dltx.", ".pull_data."};
// Entries of /var/iot looked at in a sweep for leftovers.
static constexpr int SWEEP_LIMIT = 1024;

// The process id that a temporary file's name gives after `prefix`, or 0
// when the name is no temporary file of this program's (PREFIX.PID.XXXXXXXX,
// or PREFIX.PID as older versions named them).
static long temp_owner(const char *name, const char *prefix)
{
    std::size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0)
        return 0;
    const char *d = name + n;
    long pid = 0;
    for (; *d >= '0' && *d <= '9' && pid < 100000000; d++)
        pid = pid * 10 + (*d - '0');
    if (d == name + n || (*d != '\0' && (*d != '.' || std::strlen(d) != 9)))
        return 0;
    return pid;
}

// Removes the temporary files of runs that were killed before they could
// rename or remove them (on a router /var is RAM): those whose process no
// longer exists, whatever they are. A link is removed, never followed; a
// directory only when empty: that is all a user can plant there cheaply,
// and a tree of someone else's is not walked (a part of it swapped for a
// link would lead out of /var/iot). Once a run, after its first hand-over:
// never on the way to one.
static void sweep_leftovers(int dir)
{
    static bool swept;
    if (swept)
        return;
    swept = true;
    // A descriptor of its own: the directory stream moves its offset.
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        if (fd >= 0)
            close(fd);
        return;
    }
    const dirent *e;
    for (int seen = 0; seen < SWEEP_LIMIT && (e = readdir(d)) != nullptr; seen++) {
        for (const char *prefix : TEMP_PREFIXES) {
            long pid = temp_owner(e->d_name, prefix);
            if (pid <= 0 || pid == getpid())
                continue;
            if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH && unlinkat(dir, e->d_name, 0) != 0)
                unlinkat(dir, e->d_name, AT_REMOVEDIR);
        }
    }
    closedir(d);
}

// Eight hexadecimal digits nobody can foresee: from the kernel's generator,
// or /dev/urandom where that is missing or not yet seeded (it never blocks).
void unpredictable_part(char out[9])
{
    std::uint32_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (read(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
                r ^= static_cast<std::uint32_t>(getpid());
            close(fd);
        }
    }
    static constexpr char HEX[] = "0123456789abcdef";
    for (int i = 0; i < 8; i++)
        out[i] = HEX[(r >> (28 - 4 * i)) & 15];
    out[8] = '\0';
}

// Gives the fresh file `fd` mode 0644 (the radio side reads it, only this
// program writes it) and the `len` bytes of `bytes`, and closes it. True
// when all went well.
static bool write_all(int fd, const void *bytes, std::size_t len)
{
    bool written = fchmod(fd, 0644) == 0;
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    std::size_t done = 0;
    while (written && done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // A write beyond the file size limit fails (SIGXFSZ is ignored) as one
    // on a full disk does.
    written = written && done == len;
    if (close(fd) != 0)
        written = false;
    return written;
}

enum class replace_result {
    replaced,
    not_opened,  // the temporary file could not be made: nothing changed
    not_written, // writing or renaming it failed: nothing changed either
};

// Replaces /var/iot/`name` with `len` bytes in one step: the bytes go to a
// fresh file of this run's own in /var/iot (mode 0644 whatever the umask:
// the radio side reads it, only this program writes it), which then takes
// the name. A reader sees the old file or the new one, never a part of
// either; runs that overlap never share a temporary file.
static replace_result replace_file(const char *name, const char *temp_prefix, const void *bytes, std::size_t len)
{
    int dir = iot_dir();
    if (dir < 0)
        return replace_result::not_opened;
    char random[9];
    unpredictable_part(random);
    char temp[TEMP_NAME_SIZE];
    std::snprintf(temp, sizeof temp, "%s%ld.%s", temp_prefix, static_cast<long>(getpid()), random);
    int fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return replace_result::not_opened;
    if (!write_all(fd, bytes, len) || renameat(dir, temp, dir, name) != 0) {
        unlinkat(dir, temp, 0);
        return replace_result::not_written;
    }
    return replace_result::replaced;
}

bool write_new_file(int dir, const char *name, const void *bytes, std::size_t length)
{
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    if (!write_all(fd, bytes, length)) {
        unlinkat(dir, name, 0);
        return false;
    }
    return true;
}

void copy_pull_data(const std::uint8_t *datagram, std::size_t length)
{
    (void)replace_file("pull_data", ".pull_data.", datagram, length);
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

// Logs why a file of the radio side was not replaced. True when it was.
static bool replaced(replace_result result, const char *path)
{
    if (result == replace_result::not_opened)
        log_debug(LOG_INFO, "fail to open %s", path);
    else if (result == replace_result::not_written)
        log_debug(LOG_INFO, "downlink message fail to write");
    return result == replace_result::replaced;
}

// /var/iot/dltx: the downlink's transmit parameters, one key=value a line;
// data= is the padded base64 text of the `size` bytes of `payload` handed
// over, so it always equals base64 of dldata. A text that does not fit (it
// always does) is not written, as a write that fails. True when written;
// `text` (DLTX_TEXT_SIZE) keeps the `*used` characters, the queue file's.
static bool write_dltx(const std::uint8_t *payload, int size, const txpk_params &t, const std::uint32_t *uplink_tmst,
                       std::uint32_t airtime_us, char *text, std::size_t *used_out)
{
    char data[DATA_B64_SIZE];
    std::size_t used = 0;
    bool fits = b64_encode(payload, size, data, DATA_B64_SIZE) >= 0;
    if (fits)
        fits = append(text, &used, "data=%s\nsize=%i\nfreq=%u\ndatr=%s\nsf=%u\nbw=%u\ncodr=%s\n", data, size, t.freq_hz,
                      t.datr, t.sf, t.bw, t.codr);
    if (fits && t.has_powe)
        fits = append(text, &used, "powe=%i\n", t.powe);
    if (fits)
        fits = append(text, &used, "ipol=%i\nncrc=%i\nimme=%i\n", t.ipol, t.ncrc, t.imme);
    if (fits && t.has_tmst)
        fits = append(text, &used, "tmst=%u\n", t.tmst);
    if (fits && t.has_tmst && !t.imme && uplink_tmst)
        fits = append(text, &used, "delay_us=%u\n", t.tmst - *uplink_tmst);
    if (fits)
        fits = append(text, &used, "airtime_us=%u\n", airtime_us);
    *used_out = used;
    return replaced(fits ? replace_file("dltx", ".dltx.", text, used) : replace_result::not_written, DLTX_PATH);
}

// The moment of `t` on the tmst clock, not wrapped: the clock now plus the
// signed difference to the txpk's tmst (35.8 minutes at most either way);
// now for a downlink to be sent at once or that names no moment.
static std::uint64_t queue_moment(const txpk_params &t)
{
    std::uint64_t now = tmst_now64();
    if (t.imme || !t.has_tmst)
        return now;
    auto ahead = static_cast<std::int32_t>(t.tmst - static_cast<std::uint32_t>(now));
    if (ahead < 0 && static_cast<std::uint64_t>(-static_cast<std::int64_t>(ahead)) > now)
        return 0;
    return now + static_cast<std::uint64_t>(static_cast<std::int64_t>(ahead));
}

// What runs that were killed left in /var/iot, and the queue's stale
// files: swept once a run, after its hand-over.
static void sweep_after_hand_over()
{
    int dir = iot_dir();
    if (dir >= 0)
        sweep_leftovers(dir);
    sweep_queue();
}

// The spreading factor setting, for a txpk without datr; 0 when it is no number.
static unsigned sf_setting()
{
    unsigned sf = 0;
    for (const char *d = gw_settings.SF; *d >= '0' && *d <= '9' && sf < 100; d++)
        sf = sf * 10 + static_cast<unsigned>(*d - '0');
    return sf;
}

// The denominator of a coding rate "4/N"; 8, the longest, for any other text.
static unsigned coding_denominator(const char *codr)
{
    return codr[0] == '4' && codr[1] == '/' && codr[2] >= '5' && codr[2] <= '8' && codr[3] == '\0'
               ? static_cast<unsigned>(codr[2] - '0')
               : 8;
}

// Where, when and how long the radio would transmit the txpk `t` of
// `payload_len` bytes, judged against the region's rules and the ledger, in
// the order a server learns of them. The power is capped here (t->powe
// becomes the conducted power) and *capped_eirp set when it was above the cap.
static handover_result judge_transmission(txpk_params *t, int payload_len, bool judge_moment, int *capped_eirp,
                                          std::uint32_t *airtime_us)
{
    const tx_rules &rules = tx_rules_in_force();
    unsigned sf = t->datr[0] != '\0' ? t->sf : sf_setting();
    unsigned bw = t->datr[0] != '\0' ? t->bw : 125;
    const tx_band *band = tx_band_of(rules, t->has_freq ? t->freq_hz : gw_settings.frequency, bw);
    if (!band && t->has_freq) {
        log_debug(
            LOG_WARNING,
            "WARNING: [down] txpk freq %i kHz at bandwidth %i kHz is outside the transmit ranges: not handed over",
            static_cast<int>(t->freq_hz / 1000), static_cast<int>(bw));
        return handover_result::tx_freq;
    }
    // A downlink without tmst and imme names no moment: it is counted as
    // sent now, but never judged too late, too early or overlapping.
    bool has_moment = t->imme || (t->has_tmst && judge_moment);
    std::int32_t ahead = 0;
    if (has_moment && !t->imme) {
        ahead = static_cast<std::int32_t>(t->tmst - tmst_now());
        if (ahead < NEAREST_AHEAD_US) {
            log_debug(LOG_WARNING, "WARNING: [down] txpk moment is %i us ahead, less than 32500: not handed over",
                      static_cast<int>(ahead));
            return handover_result::too_late;
        }
        if (ahead > FURTHEST_AHEAD_US) {
            log_debug(LOG_WARNING, "WARNING: [down] txpk moment is %i us ahead, more than 30 s: not handed over",
                      static_cast<int>(ahead));
            return handover_result::too_early;
        }
    }
    *airtime_us = lora_airtime_us(sf, bw, coding_denominator(t->codr), static_cast<unsigned>(payload_len), !t->ncrc);
    if (rules.dwell_ms != 0 && *airtime_us > rules.dwell_ms * 1000) {
        log_debug(LOG_WARNING, "WARNING: [down] time on air of %i us is longer than dwell_time %i ms: not handed over",
                  static_cast<int>(*airtime_us), static_cast<int>(rules.dwell_ms));
        return handover_result::tx_freq;
    }
    // Without a band of the region (no freq, and rx_frequency outside its
    // ranges), only tx_power_max caps, and no duty cycle is counted.
    static constexpr tx_band ANY_BAND{0, 0, 0, INT32_MAX, 0};
    const tx_band &b = band ? *band : ANY_BAND;
    ledger_verdict v = ledger_take(b.name, b.duty_ppm, ahead, *airtime_us, has_moment);
    if (v == ledger_verdict::collision) {
        log_debug(LOG_WARNING, "WARNING: [down] downlink overlaps one handed over before: not handed over");
        return handover_result::collision;
    }
    if (v == ledger_verdict::duty_overflow) {
        char name[2] = {b.name, '\0'};
        log_debug(LOG_WARNING, "WARNING: [down] sub-band %s has used its duty cycle for the hour: not handed over",
                  name);
        return handover_result::duty_overflow;
    }
    if (t->has_powe) {
        int cap = eirp_cap_dbm(rules, b);
        int eirp = t->powe < cap ? t->powe : cap;
        if (t->powe > cap) {
            log_debug(LOG_INFO, "INFO: [down] txpk powe %i dBm is above the cap of %i dBm EIRP: sent at the cap",
                      t->powe, cap);
            *capped_eirp = eirp;
        }
        t->powe = eirp - rules.antenna_gain_dbi;
    }
    return *capped_eirp != NO_CAP ? handover_result::power_capped : handover_result::handed_over;
}

handover_result hand_over(const pull_texts &texts, int payload_len, const char *json, std::size_t json_length,
                          const std::uint32_t *uplink_tmst, bool judge_moment, int *capped_eirp)
{
    *capped_eirp = NO_CAP;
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
    std::uint32_t airtime_us = 0;
    handover_result verdict = judge_transmission(&t, payload_len, judge_moment, capped_eirp, &airtime_us);
    if (verdict != handover_result::handed_over && verdict != handover_result::power_capped)
        return verdict;

    // A downlink without its parameters would leave at the wrong moment:
    // when dltx cannot be written, dldata stays as well, and nothing is
    // queued. A full queue leaves dltx and dldata as they were written.
    char text[DLTX_TEXT_SIZE];
    std::size_t used = 0;
    bool written =
        write_dltx(texts.payload, payload_len, t, uplink_tmst, airtime_us, text, &used) &&
        replaced(replace_file("dldata", ".dldata.", texts.payload, static_cast<std::size_t>(payload_len)), DLDATA_PATH);
    queue_result queued = written ? queue_downlink(text, used, queue_moment(t)) : queue_result::not_written;
    sweep_after_hand_over();
    if (!written)
        return handover_result::not_written;
    if (queued == queue_result::full) {
        log_debug(LOG_WARNING, "WARNING: [down] downlink queue holds %i files: not queued", QUEUE_CAPACITY);
        return handover_result::not_written;
    }
    if (queued != queue_result::queued) {
        log_debug(LOG_WARNING, "WARNING: [down] downlink queue not written: not queued");
        return handover_result::not_written;
    }
    return verdict;
}
