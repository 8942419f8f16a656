// SPDX-License-Identifier: ISC
// Another process sits on the configuration file's lock (LOCK_EX, as a
// `uci commit` that hangs would, or a local user who means harm) for the
// whole run: the run waits a second for it, then reads the file without it
// and goes on, with one warning line, whatever signals its parent left
// blocked; `tarnwick check` ends as soon and says so. And a parent's signal
// mask never keeps a run from being stopped.

#include "tests/fixtures/lorawan_frames.h"
#include "tests/support/gateway_values.h"
#include "tests/support/table_rows.h"
#include "tests/support/tarnwick_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string LOCK_WARNING =
    "warning: /etc/config/lorawan locked by another process for more than a second: read without the lock";

// The run's log lines, each without a trailing line break (musl's syslog
// and glibc's differ there).
std::vector<std::string> lines_of(const run_result &r)
{
    std::vector<std::string> lines = log_lines(r);
    for (std::string &l : lines)
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
    return lines;
}

class ConfigurationLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stub.ok());
        stub.set_script(ack_everything());
    }

    void TearDown() override { release(); }

    // The usual configuration (with `overrides`) and the installed argv[0];
    // with `locked`, LOCK_EX on the configuration from before the start to
    // after the end.
    run_result run(run_options opt, const config_overrides &overrides, bool locked = true)
    {
        opt.argv0 = INSTALLED_TARNWICK;
        opt.config = lorawan_config(stub.port(), overrides);
        if (locked)
            opt.prepare = [this](const std::string &dir) {
                lock_fd = open((dir + "/etc/config/lorawan").c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(lock_fd, 0);
                ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
            };
        run_result r = run_program(opt, &stub);
        release();
        return r;
    }

    void release()
    {
        if (lock_fd >= 0)
            close(lock_fd);
        lock_fd = -1;
    }

    server_stub stub;
    int lock_fd = -1;
};

// A frame's run under the lock. downlink 0 in the file: the run that read
// it sends the PUSH_DATA alone, to the stub's port, which is in the file
// too (the default would be 1700); pfwd_debug 0: the warning is written
// with the gate closed.
struct locked_run_case {
    const char *name;
    std::vector<int> blocked{}; // signals blocked when the run starts
};

const locked_run_case LOCKED_RUN_CASES[] = {
    {.name = "FrameGoesOutAfterASecond"},
    // A mask survives exec: the deadline's signal must come through anyway.
    {.name = "FrameGoesOutAfterASecondWithTheAlarmSignalBlocked", .blocked = {SIGALRM}},
};

class LockedRun : public ConfigurationLock, public ::testing::WithParamInterface<locked_run_case> {};

TEST_P(LockedRun, ReadsTheFileWithoutTheLock)
{
    const locked_run_case &c = GetParam();
    run_options opt{
        .args = {"rxpk", "-57", std::to_string(UPLINK_PAYLOAD.size())}, .data = UPLINK_PAYLOAD, .deadline = 6s};
    opt.blocked_signals = c.blocked;
    run_result r = run(opt, {{"downlink", "0"}, {"pfwd_debug", "0"}});
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    ASSERT_EQ(r.datagrams.size(), 1u) << r.log_text();
    gateway_datagram g = parse_gateway_datagram(r.datagrams[0].data);
    EXPECT_EQ(g.identifier, ID_PUSH_DATA);
    EXPECT_EQ(g.gateway_eui, GATEWAY_EUI);
    auto sent = r.datagrams[0].arrival - r.start;
    EXPECT_GE(sent, 900ms) << "the lock was not waited for";
    EXPECT_LT(sent, scaled(1500ms));

    // The warning and the listening line, nothing else.
    std::vector<std::string> lines = lines_of(r);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), LOCK_WARNING), 1) << r.log_text();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), LISTENING_LINE), 1) << r.log_text();
    EXPECT_EQ(lines.size(), 2u) << r.log_text();
}

INSTANTIATE_TEST_SUITE_P(, LockedRun, ::testing::ValuesIn(LOCKED_RUN_CASES), row_name());

// check under the lock: the settings come from the file read without it,
// stat_interval among them (one batch, one bound), the probe goes ahead,
// and one FAIL says why.
TEST_F(ConfigurationLock, CheckEndsAfterTheSecondAndSaysWhy)
{
    run_result r = run({.args = {"check"}, .deadline = 6s}, {{"stat_interval", "30"}});
    EXPECT_EQ(r.exit_status, 1) << r.out;
    for (const std::string &line : {
             std::string("  FAIL  /etc/config/lorawan locked by another process for more than a second: read "
                         "without the lock; every run waits that second until the process lets go of it"),
             std::string("  gateway_id    ") + GATEWAY_ID,
             std::string("  stat_interval 30"),
             std::string("result: 1 failed (lock)"),
         })
        EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.out;
    // The probe starts once the settings are read, and ends 200 ms after
    // the stub's acknowledgements.
    ASSERT_EQ(r.datagrams.size(), 2u) << "the probe did not go out";
    EXPECT_LT(r.datagrams[0].arrival - r.start, scaled(1500ms));
    EXPECT_LT(r.wall, scaled(2s));
}

// Every lookup check makes is in the one batch that the lock's deadline
// bounds: it opens the file once. A lookup of its own after the batch would
// wait without a bound for a lock taken in between.
TEST_F(ConfigurationLock, CheckOpensTheFileOnce)
{
    int events = -1;
    run_options opt{.args = {"check"}, .deadline = 6s};
    opt.prepare = [&events](const std::string &dir) {
        events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(events, 0);
        // The closes too: two opens in a row would come as one event.
        ASSERT_GE(inotify_add_watch(events, (dir + "/etc/config/lorawan").c_str(), IN_OPEN | IN_CLOSE), 0);
    };
    run_result r = run(opt, {{"stat_interval", "30"}}, false);
    ASSERT_GE(events, 0);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_NE(r.out.find("\n  stat_interval 30\n"), std::string::npos) << r.out;
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(events, buf, sizeof buf)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof *e + e->len);
            opens += (e->mask & IN_OPEN) != 0;
        }
    close(events);
    EXPECT_EQ(opens, 1);
}

using SignalMask = ConfigurationLock;

// The signals that stop a run stop it whatever its parent blocked: a pull
// that would listen 5 s ends at a supervisor's SIGTERM.
TEST_F(SignalMask, StopSignalBlockedByTheParentStillStopsTheRun)
{
    run_options opt{
        .args = {"rxpk", "-57", std::to_string(UPLINK_PAYLOAD.size())}, .data = UPLINK_PAYLOAD, .deadline = 12s};
    opt.kill_after = scaled(500ms);
    opt.kill_signal = SIGTERM;
    opt.blocked_signals = {SIGTERM};
    run_result r = run(opt, {{"pull_window", "5"}}, false);
    EXPECT_EQ(r.signal, SIGTERM) << "exit status " << r.exit_status;
    EXPECT_LT(r.wall, scaled(3s));
}

} // namespace
