// SPDX-License-Identifier: ISC
// The downlink queue: /var/iot/downlinks/ made and kept a directory, each
// downlink written under a dot-name and moved to a name no file has, and
// the sweep of stale files.

#include "protocol/downlink_queue.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "protocol/brief_lock.h"
#include "protocol/handover.h"
#include "protocol/iot_dir.h"
#include "protocol/radio.h"

static constexpr const char *QUEUE_DIR = "downlinks";
static constexpr int MOMENT_DIGITS = 20; // 2^64 has 20 decimal digits
// .MOMENT.PID.XXXXXXXX
static constexpr std::size_t QUEUE_NAME_SIZE = 48;
// A minute past its moment, a downlink is of no use to anyone.
static constexpr std::uint64_t STALE_AFTER_US = 60000000;
// A moment is never further ahead than tmst's signed difference reaches.
static constexpr std::uint64_t FURTHEST_AHEAD_US = std::uint64_t{1} << 31;
// Entries looked at in one scan of the directory.
static constexpr int SCAN_LIMIT = 1024;
// renameat2's flag: fail rather than replace the target.
static constexpr unsigned NO_REPLACE = 1;
// The lock runs that hand over at once share, an exclusive one on the
// directory so that they do not pass the capacity together. Anyone may take
// it (the directory is readable by all), so a lock that stays taken is
// waited for about 2 ms only: 20 tries 100 us apart.
static constexpr int LOCK_TRIES = 20;
static constexpr long LOCK_PAUSE_US = 100;

// The queue's directory, opened once a run without following a link: made
// (0755 whatever the umask) when missing; anything else at its name, a link
// included, is removed first. -1 when that fails.
static int queue_dir()
{
    static bool opened;
    static int fd = -1;
    if (opened)
        return fd;
    opened = true;
    int iot = iot_dir();
    if (iot < 0)
        return -1;
    for (int attempt = 0; attempt < 2 && fd < 0; attempt++) {
        fd = openat(iot, QUEUE_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            break;
        if (errno == ENOTDIR || errno == ELOOP) {
            if (unlinkat(iot, QUEUE_DIR, 0) != 0)
                return -1;
        } else if (errno != ENOENT) {
            return -1;
        }
        if (mkdirat(iot, QUEUE_DIR, 0755) != 0 && errno != EEXIST)
            return -1;
        fd = openat(iot, QUEUE_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && fchmod(fd, 0755) != 0) {
            close(fd);
            fd = -1;
        }
    }
    return fd;
}

// The moment of a name of `digits` MOMENT_DIGITS digits, or false when it
// has none.
static bool moment_of(const char *digits, std::uint64_t *moment)
{
    std::uint64_t m = 0;
    for (int i = 0; i < MOMENT_DIGITS; i++) {
        if (digits[i] < '0' || digits[i] > '9')
            return false;
        m = m * 10 + static_cast<std::uint64_t>(digits[i] - '0');
    }
    *moment = m;
    return digits[MOMENT_DIGITS] == '.';
}

// The process id in a dot-name of this program's (.MOMENT.PID.XXXXXXXX), or 0.
static long temp_owner(const char *name)
{
    std::uint64_t moment = 0;
    if (name[0] != '.' || !moment_of(name + 1, &moment))
        return 0;
    const char *d = name + 2 + MOMENT_DIGITS;
    long pid = 0;
    for (; *d >= '0' && *d <= '9' && pid < 100000000; d++)
        pid = pid * 10 + (*d - '0');
    return *d == '.' && d[1] != '\0' ? pid : 0;
}

static bool is_stale(std::uint64_t moment, std::uint64_t now)
{
    return moment + STALE_AFTER_US < now || moment > now + FURTHEST_AHEAD_US;
}

// The entries of the kernel's getdents64, read straight into a buffer on
// the stack.
struct dirent64_record {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Counts the queued files (names without a leading dot). With `sweep`,
// removes the stale ones and the dot-names of runs that no longer exist
// first, whatever they are (a link is removed, never followed; a directory
// only when empty). -1 when the directory cannot be read.
static int scan(int dir, bool sweep)
{
    if (lseek(dir, 0, SEEK_SET) != 0)
        return -1;
    std::uint64_t now = tmst_now64();
    alignas(8) char buffer[2048];
    int queued = 0;
    int seen = 0;
    while (seen < SCAN_LIMIT) {
        long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        for (long at = 0; at < got && seen < SCAN_LIMIT; seen++) {
            const auto *e = reinterpret_cast<const dirent64_record *>(buffer + at);
            at += e->reclen;
            const char *name = e->name;
            if (name[0] == '.') {
                long pid = sweep ? temp_owner(name) : 0;
                if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH &&
                    unlinkat(dir, name, 0) != 0)
                    unlinkat(dir, name, AT_REMOVEDIR);
                continue;
            }
            std::uint64_t moment = 0;
            if (sweep && moment_of(name, &moment) && is_stale(moment, now) &&
                (unlinkat(dir, name, 0) == 0 || unlinkat(dir, name, AT_REMOVEDIR) == 0))
                continue;
            queued++;
        }
    }
    return queued;
}

// Moves the written dot-name `temp` to `name`, never over a file already
// there; with link and unlink where the file system cannot rename that way.
static bool move_into_place(int dir, const char *temp, const char *name)
{
    if (syscall(SYS_renameat2, dir, temp, dir, name, NO_REPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    if (linkat(dir, temp, dir, name, 0) != 0)
        return false;
    unlinkat(dir, temp, 0);
    return true;
}

static bool write_queue_file(int dir, const char *text, std::size_t length, std::uint64_t moment)
{
    // A name that exists already (the same process id and eight digits) is
    // drawn again, once.
    for (int attempt = 0; attempt < 2; attempt++) {
        char random[9];
        unpredictable_part(random);
        char temp[QUEUE_NAME_SIZE];
        std::snprintf(temp, sizeof temp, ".%0*llu.%ld.%s", MOMENT_DIGITS, static_cast<unsigned long long>(moment),
                      static_cast<long>(getpid()), random);
        if (!write_new_file(dir, temp, text, length))
            return false;
        if (move_into_place(dir, temp, temp + 1))
            return true;
        int error = errno;
        unlinkat(dir, temp, 0);
        if (error != EEXIST)
            return false;
    }
    return false;
}

queue_result queue_downlink(const char *text, std::size_t length, std::uint64_t moment)
{
    int dir = queue_dir();
    if (dir < 0)
        return queue_result::not_written;
    bool locked = lock_briefly(dir, LOCK_TRIES, LOCK_PAUSE_US);
    int queued = scan(dir, false);
    if (queued >= QUEUE_CAPACITY)
        queued = scan(dir, true);
    queue_result result = queue_result::not_written;
    if (queued >= QUEUE_CAPACITY)
        result = queue_result::full;
    else if (queued >= 0 && write_queue_file(dir, text, length, moment))
        result = queue_result::queued;
    if (locked)
        flock(dir, LOCK_UN);
    return result;
}

void sweep_queue()
{
    static bool swept;
    if (swept)
        return;
    swept = true;
    int dir = queue_dir();
    if (dir >= 0)
        (void)scan(dir, true);
}
