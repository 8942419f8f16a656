// SPDX-License-Identifier: ISC
// The ledger of transmissions handed over: /var/run/tarnwick/ledger, read
// whole, judged, and replaced whole, under a bounded lock.

#include "protocol/tx_ledger.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "forwarder/debug_log.h"
#include "protocol/brief_lock.h"

static constexpr const char *RUN_DIR = "/var/run";
static constexpr const char *OWN_DIR = "tarnwick";
static constexpr const char *LEDGER = "ledger";
static constexpr const char *LEDGER_TEMP = ".ledger.new";
static constexpr std::uint32_t MAGIC = 0x314c5754; // "TWL1" in the file's first bytes
// Times are milliseconds of CLOCK_MONOTONIC in 32 bits (they wrap every
// 49.7 days: only differences are compared), which keeps the router's code
// free of 64-bit arithmetic; an hour's records span far less.
static constexpr std::uint32_t HOUR_MS = 3600000;
static constexpr std::uint32_t HOUR_US = 3600000000;
// 32.5 ms, judged to the millisecond on the safe side (a start rounded
// down, an end up).
static constexpr std::int32_t GAP_MS = 33;
// No record is believed to end further ahead than a moment can be (tmst's
// signed difference, 35.8 minutes) plus an hour's time on air.
static constexpr std::int32_t FURTHEST_END_MS = 2147484 + 3600000;
// The lock: tries 1 ms apart, about 50 ms in all; the hand-over is waiting.
static constexpr int LOCK_TRIES = 50;
static constexpr long LOCK_PAUSE_US = 1000;

namespace {

// One transmission, or several of one band folded into one (airtime_us the
// sum).
struct record {
    std::uint32_t start_ms;
    std::uint32_t end_ms;
    std::uint32_t airtime_us;
    std::uint32_t band;
};

struct ledger {
    std::uint32_t magic;
    std::uint32_t count;
    record r[LEDGER_RECORDS];
};

constexpr std::size_t HEAD_SIZE = 2 * sizeof(std::uint32_t);
static_assert(sizeof(record) == 16 && offsetof(ledger, r) == HEAD_SIZE);

// How far `a` lies after `b`, negative before.
std::int32_t after(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::int32_t>(a - b);
}

std::uint32_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec) * 1000u + static_cast<std::uint32_t>(now.tv_nsec) / 1000000u;
}

// /var/run/tarnwick, made 0700 when missing; a link or anything but a
// directory at that name is removed first. -1 when it cannot be had, or is
// not this user's own.
int ledger_dir()
{
    int run = open(RUN_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run < 0)
        return -1;
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; attempt++) {
        if (mkdirat(run, OWN_DIR, 0700) != 0 && errno != EEXIST)
            break;
        fd = openat(run, OWN_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
            unlinkat(run, OWN_DIR, 0);
    }
    close(run);
    // This user's own, and closed to everyone else (whoever made it open).
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid() || fchmod(fd, 0700) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool believable(const record &r, std::uint32_t now)
{
    return after(r.end_ms, r.start_ms) >= 0 && after(r.end_ms, now) <= FURTHEST_END_MS && r.airtime_us <= HOUR_US &&
           r.band < 128;
}

// Reads the ledger into `l`. True for the file as this program writes it,
// and for none at all (an empty ledger); false for anything else: a link, a
// file of another user's, of another size or contents beyond the bounds.
bool read_ledger(int dir, ledger &l, std::uint32_t now)
{
    l.magic = MAGIC;
    l.count = 0;
    int fd = openat(dir, LEDGER, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    // The size is judged in 32 bits once it is known to be small: no
    // 64-bit division on the router.
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
              (st.st_mode & 022) == 0 && st.st_size <= static_cast<off_t>(sizeof l);
    auto size = static_cast<std::size_t>(st.st_size);
    ok = ok && read(fd, &l, sizeof l) == static_cast<ssize_t>(size);
    close(fd);
    ok = ok && size >= HEAD_SIZE && l.magic == MAGIC && l.count <= LEDGER_RECORDS &&
         HEAD_SIZE + l.count * sizeof(record) == size;
    for (std::uint32_t i = 0; ok && i < l.count; i++)
        ok = believable(l.r[i], now);
    if (!ok) {
        l.magic = MAGIC;
        l.count = 0;
    }
    return ok;
}

// The file replaced whole: a reader sees the old ledger or the new one.
void write_ledger(int dir, const ledger &l)
{
    int fd = openat(dir, LEDGER_TEMP, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::size_t size = HEAD_SIZE + l.count * sizeof(record);
    bool written = write(fd, &l, size) == static_cast<ssize_t>(size);
    if (close(fd) != 0 || !written || renameat(dir, LEDGER_TEMP, dir, LEDGER) != 0)
        unlinkat(dir, LEDGER_TEMP, 0);
}

// Removes record `i`, keeping the order of the others (oldest first).
void remove_record(ledger &l, std::uint32_t i)
{
    std::memmove(&l.r[i], &l.r[i + 1], (l.count - i - 1) * sizeof(record));
    l.count--;
}

// Adds `n` at the end: records that ended more than an hour ago go first;
// a full ledger folds its oldest record that has a later one of the same
// band into that one (which then counts it for longer, never shorter). A
// band's only record is never folded away: with more records than bands
// (eight at most) some band always has two.
void add_record(ledger &l, const record &n, std::uint32_t now)
{
    for (std::uint32_t i = l.count; i-- > 0;)
        if (after(now, l.r[i].end_ms) > static_cast<std::int32_t>(HOUR_MS))
            remove_record(l, i);
    for (std::uint32_t i = 0; l.count == LEDGER_RECORDS && i < l.count; i++)
        for (std::uint32_t j = i + 1; j < l.count; j++)
            if (l.r[j].band == l.r[i].band) {
                std::uint32_t sum = l.r[j].airtime_us + l.r[i].airtime_us;
                l.r[j].airtime_us = sum < HOUR_US && sum >= l.r[i].airtime_us ? sum : HOUR_US;
                remove_record(l, i);
                break;
            }
    // Only a ledger of as many bands as records (none this program writes)
    // has no two of one band: its oldest record goes.
    if (l.count == LEDGER_RECORDS)
        remove_record(l, 0);
    l.r[l.count++] = n;
}

ledger_verdict judge(const ledger &l, const record &n, std::uint32_t duty_ppm, bool judge_overlap, std::uint32_t now)
{
    std::uint64_t used = n.airtime_us;
    for (std::uint32_t i = 0; i < l.count; i++) {
        const record &r = l.r[i];
        if (judge_overlap && after(n.start_ms, r.end_ms) < GAP_MS && after(r.start_ms, n.end_ms) < GAP_MS)
            return ledger_verdict::collision;
        if (r.band == n.band && after(now, r.end_ms) <= static_cast<std::int32_t>(HOUR_MS))
            used += r.airtime_us;
    }
    if (duty_ppm != 0 && used > std::uint64_t{duty_ppm} * 3600)
        return ledger_verdict::duty_overflow;
    return ledger_verdict::recorded;
}

} // namespace

ledger_verdict ledger_take(char band, std::uint32_t duty_ppm, std::int32_t ahead_us, std::uint32_t airtime_us,
                           bool judge_overlap)
{
    // The moment counts from now, before any wait for the lock: `ahead_us`
    // was judged a moment ago, and the lock may take 50 ms.
    const std::uint32_t judged = monotonic_ms();
    int dir = ledger_dir();
    if (dir < 0) {
        log_debug(LOG_WARNING, "WARNING: [down] /var/run/tarnwick cannot be kept: no transmit ledger");
        return ledger_verdict::recorded;
    }
    bool locked = lock_briefly(dir, LOCK_TRIES, LOCK_PAUSE_US);
    std::uint32_t now = monotonic_ms();
    ledger l;
    if (!read_ledger(dir, l, now))
        log_debug(LOG_WARNING, "WARNING: [down] transmit ledger not believed: a new one started");
    record n{};
    n.start_ms = judged + static_cast<std::uint32_t>(ahead_us) / 1000;
    n.end_ms = n.start_ms + (airtime_us + 999) / 1000;
    n.airtime_us = airtime_us;
    n.band = static_cast<unsigned char>(band);
    ledger_verdict v = judge(l, n, duty_ppm, judge_overlap, now);
    if (v == ledger_verdict::recorded) {
        add_record(l, n, now);
        write_ledger(dir, l);
    }
    if (locked)
        flock(dir, LOCK_UN);
    close(dir);
    return v;
}
