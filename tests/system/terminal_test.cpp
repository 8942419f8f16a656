// SPDX-License-Identifier: ISC
// Text from outside where a person reads it: a server's reply and the
// configuration's values in the system log, and in the output of `tarnwick
// check` on a terminal. Control bytes (C0, DEL, C1 raw or as UTF-8) and
// bytes that are no UTF-8 show as \xNN there, so that no server and no
// value can forge a log line or drive the operator's terminal; into a pipe
// check's output stays byte for byte what it was. A run that fails on a
// terminal shows its one error line there too.

#include "tests/support/gateway_values.h"
#include "tests/support/table_rows.h"
#include "tests/support/tarnwick_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A downlink whose data text carries a terminal's control sequences: clear
// the screen, bell, carriage return, backspace, CSI raw and as UTF-8.
const std::string HOSTILE_DATA = "x\x1b[2J\x07\r\b\x9b\xc2\x9b"
                                 "end";
const std::string HOSTILE_DATA_SHOWN = "x\\x1b[2J\\x07\\x0d\\x08\\x9b\\xc2\\x9bend";
const std::string HOSTILE_DOWNLINK = R"({"txpk":{"imme":true,"size":5,"data":")" + HOSTILE_DATA + R"("}})";

// The same sequences in a configuration value that check prints.
const std::string HOSTILE_MAIL = "gw\x1b[2J\x07\r\b\x9b\xc2\x9b@example.net";
const std::string HOSTILE_MAIL_SHOWN = "gw\\x1b[2J\\x07\\x0d\\x08\\x9b\\xc2\\x9b@example.net";

// Bytes that must never reach a terminal or the log raw: C0, DEL, and every
// byte from 0x80 on (the shown texts of these tests are ASCII once escaped).
bool has_raw_control(const std::string &text)
{
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7f)
            return true;
    }
    return false;
}

// The lines of `text`, each without its line feed.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// ---------------------------------------------------------------------------
// The system log: each row a run whose line carries text from outside.
struct log_case {
    const char *name;
    std::vector<std::string> args;
    config_overrides overrides;
    std::string downlink; // a PULL_RESP after the PULL_ACK; empty: none
    std::string line;     // as log_lines() gives it
};

const log_case LOG_CASES[] = {
    // With pfwd_debug on, the server's data text goes into a debug line; a
    // line feed in it would start a line of its own in `logread`.
    {"ServerTextInTheDebugLine",
     {"rxpk", "-57", std::to_string(UPLINK_PAYLOAD.size())},
     {{"pfwd_debug", "1"}},
     R"({"txpk":{"imme":true,"size":3,"data":"QQ)"
     "\r\n"
     R"(tarnwick[1]:forged)"
     "\x1b[2J"
     R"("}})",
     "info: INFO: [down] PULL_RESP parser data: QQ\\x0d\\x0atarnwick[1]forged\\x1b[2J"},
    // The run's one error line quotes the value at fault.
    {"ConfigurationTextInTheErrorLine",
     {"stat"},
     {{"pfwd_debug", "0"}, {"gateway_id", "a840\x1b[2J\r\x07\xc2\x9b\xff"}},
     "",
     "err: gateway_id 'a840\\x1b[2J\\x0d\\x07\\xc2\\x9b\\xff' is not 16 hexadecimal digits: set "
     "lorawan.general.gateway_id"},
    // A C1 control as UTF-8 breaks no record, so the SF reaches the
    // listening line.
    {"ConfigurationTextInTheListeningLine",
     {"stat"},
     {{"SF", "7\xc2\x9b"}},
     "",
     "notice: Listening at SF7\\xc2\\x9bBW125 on 868.100000 Mhz."},
};

class LogLine : public ::testing::TestWithParam<log_case> {};

TEST_P(LogLine, ShowsOutsideTextEscaped)
{
    const log_case &c = GetParam();
    server_stub stub;
    ASSERT_TRUE(stub.ok());
    stub.set_script(c.downlink.empty() ? ack_everything() : ack_and_send_downlink(c.downlink));
    run_options opt{.args = c.args, .config = lorawan_config(stub.port(), c.overrides)};
    if (c.args[0] == "rxpk")
        opt.data = UPLINK_PAYLOAD;
    run_result r = run_program(opt, &stub);
    // Each line as one record's text: musl's syslog adds a line feed where
    // the text has none, glibc passes on the listening line's own.
    std::vector<std::string> lines = log_lines(r);
    for (std::string &l : lines)
        if (l.ends_with('\n'))
            l.pop_back();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << r.log_text();
    for (const std::string &l : lines)
        EXPECT_FALSE(has_raw_control(l)) << l;
}

INSTANTIATE_TEST_SUITE_P(, LogLine, ::testing::ValuesIn(LOG_CASES), row_name());

// ---------------------------------------------------------------------------
// `tarnwick check` with a hostile configuration value and a hostile
// downlink during its probe, its output on a terminal or into a pipe.

// `word` quoted for sh.
std::string sh_quoted(const std::string &word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

constexpr const char *SCRIPT = "/usr/bin/script";

// tarnwick with standard output and standard error on a raw terminal:
// util-linux's script runs it (under the rig's launcher, as every run of a
// built program) on a pseudo-terminal whose output is standard output of
// the run. `opt` lays out the run's files as for any other run.
run_result on_a_terminal(server_stub &stub, const std::vector<std::string> &args, run_options opt)
{
    std::string command = "stty raw -echo && exec";
    for (const std::string &w : launcher_words())
        command += " " + sh_quoted(w == "{argv0}" ? tarnwick_program() : w);
    command += " " + sh_quoted(tarnwick_program());
    for (const std::string &a : args)
        command += " " + sh_quoted(a);
    opt.args = {"-qec", command, "/dev/null"};
    opt.program = SCRIPT;
    opt.deadline = scaled(15s);
    // The run's /dev binds the host's entries one by one, and a bound
    // /dev/ptmx finds no pts beside it: the devpts instance's own ptmx
    // serves instead, as in a container.
    opt.prepare = [then = opt.prepare](const std::string &dir) {
        mkdir((dir + "/dev").c_str(), 0755);
        ASSERT_EQ(symlink("pts/ptmx", (dir + "/dev/ptmx").c_str()), 0) << std::strerror(errno);
        if (then)
            then(dir);
    };
    return run_program(opt, &stub);
}

run_result check_on_a_terminal(server_stub &stub, const config_overrides &overrides)
{
    return on_a_terminal(stub, {"check"}, {.config = lorawan_config(stub.port(), overrides)});
}

run_result check_into_a_pipe(server_stub &stub, const config_overrides &overrides)
{
    return run_program({.args = {"check"}, .config = lorawan_config(stub.port(), overrides)}, &stub);
}

TEST(CheckOutput, OnATerminalShowsOutsideTextEscaped)
{
    if (access(SCRIPT, X_OK) != 0)
        GTEST_SKIP() << SCRIPT << " (util-linux) is not installed";
    server_stub stub;
    ASSERT_TRUE(stub.ok());
    stub.set_script(ack_and_send_downlink(HOSTILE_DOWNLINK));
    run_result r = check_on_a_terminal(stub, {{"mail", HOSTILE_MAIL}});
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err << r.log_text();
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\n  mail          " + HOSTILE_MAIL_SHOWN + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nparser data: " + HOSTILE_DATA_SHOWN + "\n"), std::string::npos) << r.out;
    for (const std::string &l : lines_of(r.out))
        EXPECT_FALSE(has_raw_control(l)) << l;
    EXPECT_TRUE(r.out.ends_with("\nresult: 1 failed (probe)\n")) << r.out;
}

// Into a pipe (a capture, a script) the texts go as they came, as before.
TEST(CheckOutput, IntoAPipeKeepsTheBytesAsTheyCame)
{
    server_stub stub;
    ASSERT_TRUE(stub.ok());
    stub.set_script(ack_and_send_downlink(HOSTILE_DOWNLINK));
    run_result r = check_into_a_pipe(stub, {{"mail", HOSTILE_MAIL}});
    EXPECT_EQ(r.exit_status, 1) << r.out << r.log_text();
    EXPECT_NE(r.out.find("\n  mail          " + HOSTILE_MAIL + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nparser data\nparser data: " + HOSTILE_DATA + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nresult: 1 failed (probe)\n")) << r.out;
}

// ---------------------------------------------------------------------------
// A run by hand that fails: its one error line goes to the terminal too,
// escaped as in the log; in the log it stays the run's one error line.
struct failed_run_case {
    const char *name;
    std::vector<std::string> args;
    config_overrides overrides;
    run_options opt;
    std::string shown; // what the terminal shows: a pattern of one line, or "" for nothing
    int exit_status;
    std::optional<std::string> logged{}; // the error line in the log when it differs (the gate open)
};

void private_resolver(const std::string &dir)
{
    resolve_names_locally(dir, {});
}

const failed_run_case FAILED_RUN_CASES[] = {
    {"GatewayIdNotSet",
     {"stat"},
     {{"gateway_id", std::nullopt}, {"pfwd_debug", "0"}},
     {},
     "gateway_id is not set: set lorawan\\.general\\.gateway_id",
     1},
    {"GatewayIdWithControlBytes",
     {"stat"},
     {{"gateway_id", "a840\x1b[2J\x07"}, {"pfwd_debug", "0"}},
     {},
     "gateway_id 'a840\\\\x1b\\[2J\\\\x07' is not 16 hexadecimal digits: set lorawan\\.general\\.gateway_id",
     1},
    {"NoIotDirectory",
     {"rxpk", "-57", "5"},
     {{"pfwd_debug", "0"}},
     {.create_iot_dir = false},
     "can't open data file! /var/iot/data: .+",
     1},
    // With the gate open the log's error line is the debug line that said
    // it; the terminal gets the words of the operator's line.
    {"UnresolvablePortWithTheGateOpen",
     {"stat"},
     {{"port", "abc"}, {"pfwd_debug", "1"}},
     {.prepare = private_resolver, .private_net = true},
     "server '127\\.0\\.0\\.1' port 'abc' cannot be resolved \\(.+\\): check lorawan\\.general\\.server and "
     "lorawan\\.general\\.port",
     1,
     "failed to open socket to any of 127\\.0\\.0\\.1:abc, .+"},
    // A run that succeeds says nothing there.
    {"StatSent", {"stat"}, {{"pfwd_debug", "0"}}, {}, "", 0},
};

class FailedRunOnATerminal : public ::testing::TestWithParam<failed_run_case> {};

TEST_P(FailedRunOnATerminal, ShowsItsErrorLine)
{
    const failed_run_case &c = GetParam();
    if (access(SCRIPT, X_OK) != 0)
        GTEST_SKIP() << SCRIPT << " (util-linux) is not installed";
    server_stub stub;
    ASSERT_TRUE(stub.ok());
    stub.set_script(ack_everything());
    run_options opt = c.opt;
    opt.config = lorawan_config(stub.port(), c.overrides);
    run_result r = on_a_terminal(stub, c.args, opt);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.log_text();
    std::vector<std::string> errors;
    for (const syslog_line &l : r.log)
        if (l.priority == LOG_ERR)
            errors.push_back(l.message);
    if (c.shown.empty()) {
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(errors.empty()) << r.log_text();
        return;
    }
    EXPECT_TRUE(r.out.ends_with('\n')) << r.out;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.shown))) << lines[0];
    EXPECT_FALSE(has_raw_control(lines[0])) << lines[0];
    ASSERT_EQ(errors.size(), 1u) << r.log_text();
    EXPECT_TRUE(std::regex_match(errors[0], std::regex(c.logged.value_or(c.shown)))) << errors[0];
}

INSTANTIATE_TEST_SUITE_P(, FailedRunOnATerminal, ::testing::ValuesIn(FAILED_RUN_CASES), row_name());

} // namespace
