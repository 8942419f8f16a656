// SPDX-License-Identifier: ISC
// The downlink pull as the radio side and the network server see it: what
// goes on the wire, what lands in /var/iot/dldata and /var/iot/pull_data,
// the log lines and the scraper's lines. Each run listens for five seconds:
// the cases are the rows of a parameterised test, so that each is a CTest of
// its own and they run side by side.

#include "tests/fixtures/lorawan_frames.h"
#include "tests/support/gateway_values.h"
#include "tests/support/run_timing.h"
#include "tests/support/table_rows.h"
#include "tests/support/tarnwick_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A reply to the PULL_DATA: bytes, sent this long after it arrived.
struct scripted_reply {
    wire_bytes bytes;
    std::chrono::milliseconds delay{0};
};

// An uplink whose first byte starts the pull. The stub acknowledges the
// PUSH_DATA and answers the PULL_DATA with what `replies` makes of its
// token. /var/iot/dldata holds PREVIOUS_DOWNLINK before the run.
using reply_script = std::function<std::vector<scripted_reply>(wire_token)>;

run_result pull(server_stub &stub, const reply_script &replies)
{
    stub.set_script([replies](server_stub &s, const stub_datagram &d) {
        if (d.data.size() < 4)
            return;
        if (d.data[3] == ID_PUSH_DATA)
            s.reply(d, ack_for(d));
        if (d.data[3] == ID_PULL_DATA)
            for (const scripted_reply &r : replies(token_of(d)))
                s.reply(d, r.bytes, r.delay);
    });
    run_options opt;
    opt.args = {"rxpk", "-57", std::to_string(UPLINK_FRAME.size())};
    opt.config = lorawan_config(stub.port());
    opt.data = UPLINK_PAYLOAD;
    opt.dldata = PREVIOUS_DOWNLINK;
    return run_program(opt, &stub);
}

// The log lines after the uplink's three (listening, rxpk, PUSH_ACK).
std::vector<std::string> pull_lines(const run_result &r)
{
    std::vector<std::string> lines = log_lines(r);
    EXPECT_GE(lines.size(), 3u) << r.log_text();
    if (lines.size() < 3)
        return {};
    return std::vector<std::string>(lines.begin() + 3, lines.end());
}

wire_bytes resp(const std::string &json, std::uint8_t identifier = ID_PULL_RESP)
{
    wire_bytes r = make_pull_resp(json);
    r[3] = identifier;
    return r;
}

const std::vector<std::string> IOT_FILES = {"data", "dldata", "pull_data"};
// After a downlink was handed over: its transmit parameters too.
const std::vector<std::string> IOT_FILES_AFTER_DOWNLINK = {"data", "dldata", "dltx", "pull_data"};

// One way a server answers the pull, and what comes of it. Every row ends
// with `exit_status` and /var/iot/dldata holding `dldata`; `check` holds
// what else the row shows.
struct pull_case {
    const char *name;
    reply_script replies;
    int exit_status;
    std::string dldata;
    std::function<void(const run_result &)> check;
};

const pull_case PULL_CASES[] = {
    {"NoReplyListensFiveSecondsAndWritesOnlyPullData", [](wire_token) { return std::vector<scripted_reply>{}; }, 0,
     PREVIOUS_DOWNLINK,
     [](const run_result &r) {
         ASSERT_EQ(r.datagrams.size(), 2u);
         const stub_datagram &pull_data = r.datagrams[1];
         ASSERT_EQ(pull_data.data.size(), 12u);
         EXPECT_EQ(pull_data.data[3], ID_PULL_DATA);
         // The header's copy for the radio side.
         EXPECT_EQ(r.read_file("var/iot/pull_data"), to_text(pull_data.data));
         EXPECT_EQ(iot_files(r.dir), IOT_FILES);
         EXPECT_TRUE(pull_lines(r).empty()) << r.log_text();
         EXPECT_EQ(r.out, "");
         // Five whole seconds, checked after receives of 200 ms at most.
         EXPECT_GE(listened(r), 5s);
         EXPECT_LT(listened(r), scaled(7s));
     }},
    {"AcknowledgementsAreLoggedAndListeningGoesOn",
     [](wire_token t) {
         return std::vector<scripted_reply>{
             {make_ack(1, t.first ^ 0xff, t.second, ID_PULL_ACK)},
             {make_ack(1, t.first, t.second, ID_PULL_ACK), 50ms},
         };
     },
     0, PREVIOUS_DOWNLINK,
     [](const run_result &r) {
         std::vector<std::string> lines = pull_lines(r);
         ASSERT_EQ(lines.size(), 2u) << r.log_text();
         EXPECT_EQ(lines[0], "info: INFO: [down] received out-of-sync ACK");
         EXPECT_TRUE(std::regex_match(lines[1], std::regex(PULL_ACK_LINE_PATTERN))) << lines[1];
         EXPECT_GE(listened(r), 5s);
     }},
    {"ValidPullRespReplacesTheDownlink",
     [](wire_token t) {
         return std::vector<scripted_reply>{{make_ack(1, t.first, t.second, ID_PULL_ACK)},
                                            {make_pull_resp(downlink_json(DOWNLINK_FRAME)), 20ms}};
     },
     0, to_text(DOWNLINK_FRAME),
     [](const run_result &r) {
         EXPECT_EQ(iot_files(r.dir), IOT_FILES_AFTER_DOWNLINK);
         std::vector<std::string> lines = pull_lines(r);
         ASSERT_EQ(lines.size(), 3u) << r.log_text();
         EXPECT_TRUE(std::regex_match(lines[0], std::regex(PULL_ACK_LINE_PATTERN))) << lines[0];
         EXPECT_EQ(lines[1], PULL_RESP_LINE);
         EXPECT_EQ(lines[2], std::string("info: INFO: [down] PULL_RESP parser data: ") + DOWNLINK_FRAME_BASE64);
         EXPECT_EQ(r.out, "parser size\nparser size: 14\nparser data\nparser data: " +
                              std::string(DOWNLINK_FRAME_BASE64) + "\n");
     }},
    // The key is a plain substring, but data does not occur inside datr.
    {"DatrDoesNotHideTheData",
     [](wire_token) {
         wire_bytes reply = *from_hex("01 0000 03");
         std::string json = R"({"txpk":{"imme":true,"datr":"SF7BW125","size":5,"data":"aGVsbG8="}})";
         reply.insert(reply.end(), json.begin(), json.end());
         return std::vector<scripted_reply>{{reply}};
     },
     0, "hello", nullptr},
    // Anything that is not a PULL_ACK is taken as a PULL_RESP, whatever its
    // version, token or identifier; the last valid one wins. Each is sent
    // at once: 250 ms apart, so that none overlaps the one before on the air.
    {"EveryOtherReplyIsTakenAsPullResp",
     [](wire_token) {
         wire_bytes version2 = resp(downlink_json(to_bytes("two")));
         version2[0] = 2;
         return std::vector<scripted_reply>{
             {resp(downlink_json(to_bytes("push ack id")), ID_PUSH_ACK)},
             {resp(downlink_json(to_bytes("pull data id")), ID_PULL_DATA), 250ms},
             {version2, 500ms},
             {resp(downlink_json(to_bytes("the last one"))), 750ms},
         };
     },
     0, "the last one",
     [](const run_result &r) {
         std::vector<std::string> lines = pull_lines(r);
         EXPECT_EQ(std::count(lines.begin(), lines.end(), PULL_RESP_LINE), 4) << r.log_text();
     }},
    // Spaces around values are dropped. A reply without a size key is read
    // with the size text the earlier one left; one whose key has no ':'
    // after it keeps the earlier text too.
    {"ValueScraping",
     [](wire_token) {
         return std::vector<scripted_reply>{
             {resp(R"({"txpk":{"size" : 5 , "data" : "aGVsbG8=" }})")},
             {resp(R"({"txpk":{"data":"d29ybGQ="}})"), 30ms},
             {resp(R"({"txpk":{"imme":true}} size data)"), 60ms},
         };
     },
     0, "world",
     [](const run_result &r) {
         EXPECT_EQ(r.out, "parser size\nparser size: 5\nparser data\nparser data: aGVsbG8=\n"
                          "parser size\nparser size: 5\nparser data\nparser data: d29ybGQ=\n"
                          "parser size\nparser size: 5\nparser data\nparser data: d29ybGQ=\n");
     }},
    // Without any size key the size text is the initial "0": an empty data
    // text then passes and the downlink file becomes empty.
    {"MissingSizeComparesWithTheInitialZero",
     [](wire_token) { return std::vector<scripted_reply>{{resp(R"({"txpk":{"data":""}})")}}; }, 0, "", nullptr},
    {"MismatchesLeaveThePreviousDownlink",
     [](wire_token) {
         return std::vector<scripted_reply>{
             // Declared 4, decodes to 5.
             {resp(R"({"txpk":{"size":4,"data":"aGVsbG8="}})")},
             // A text that does not decode (one character too many) never
             // matches, not even a size of -1.
             {resp(R"({"txpk":{"size":-1,"data":"aGVsbG8=Y"}})"), 30ms},
             {resp(R"({"txpk":{"size":-1,"data":"Y"}})"), 60ms},
         };
     },
     0, PREVIOUS_DOWNLINK,
     [](const run_result &r) {
         std::vector<std::string> lines = pull_lines(r);
         EXPECT_EQ(std::count(lines.begin(), lines.end(), MISMATCH_LINE), 3) << r.log_text();
         EXPECT_EQ(iot_files(r.dir), IOT_FILES);
     }},
    // A reply too short to carry an identifier is passed over: it neither
    // counts as an acknowledgement nor as a downlink.
    {"ShortRepliesAreIgnored",
     [](wire_token t) {
         return std::vector<scripted_reply>{
             {wire_bytes{}},
             {wire_bytes{1, t.first, t.second}, 20ms},
             {wire_bytes{1}, 40ms},
         };
     },
     0, PREVIOUS_DOWNLINK,
     [](const run_result &r) {
         EXPECT_TRUE(pull_lines(r).empty()) << r.log_text();
         EXPECT_EQ(r.out, "");
     }},
    // A character outside the base64 alphabet ends the run at once with
    // status 1; the downlink file keeps its previous content.
    {"BadBase64CharacterEndsTheRun",
     [](wire_token) {
         return std::vector<scripted_reply>{{resp(R"({"txpk":{"size":5,"data":"aGV$bG8="}})")},
                                            {resp(downlink_json(to_bytes("late"))), 100ms}};
     },
     1, PREVIOUS_DOWNLINK,
     [](const run_result &r) {
         std::vector<std::string> lines = pull_lines(r);
         ASSERT_EQ(lines.size(), 3u) << r.log_text();
         EXPECT_EQ(lines[0], PULL_RESP_LINE);
         EXPECT_EQ(lines[1], "info: INFO: [down] PULL_RESP parser data: aGV$bG8=");
         EXPECT_EQ(lines[2], "err: ERROR: [down] PULL_RESP data holds a character outside base64: the run ends");
         EXPECT_EQ(r.out, "parser size\nparser size: 5\nparser data\nparser data: aGV$bG8=\n");
         EXPECT_LT(r.wall, scaled(4s));
     }},
};

class PullReplies : public ::testing::TestWithParam<pull_case> {
protected:
    void SetUp() override { ASSERT_TRUE(stub.ok()); }

    server_stub stub;
};

class Pull : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(stub.ok()); }

    server_stub stub;
};

} // namespace

TEST_P(PullReplies, Outcome)
{
    const pull_case &c = GetParam();
    run_result r = pull(stub, c.replies);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.log_text();
    EXPECT_EQ(r.read_file("var/iot/dldata"), c.dldata);
    if (c.check)
        c.check(r);
}

INSTANTIATE_TEST_SUITE_P(, PullReplies, ::testing::ValuesIn(PULL_CASES), row_name());

// Without a socket for the pull no PULL_DATA can go out: the run ends as
// after a failed send. Here the process may hold only six descriptors (the
// standard three, the log's socket, /var/iot's), and the uplink's socket
// takes the last one.
TEST_F(Pull, NoSocketForThePullEndsTheRun)
{
    stub.set_script(ack_everything());
    run_options opt;
    opt.program = "/usr/bin/prlimit";
    opt.args = {"--nofile=6", tarnwick_program(), "rxpk", "-57", "2"};
    opt.config = lorawan_config(stub.port());
    opt.data = std::string("\x40\x01", 2);
    opt.dldata = PREVIOUS_DOWNLINK;
    run_result r = run_program(opt, &stub);
    EXPECT_EQ(r.exit_status, 1) << r.log_text() << r.err;
    ASSERT_EQ(r.datagrams.size(), 1u);
    std::vector<std::string> lines = log_lines(r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("err: ERROR: [down] socket returned ") + std::strerror(EMFILE));
    EXPECT_EQ(r.read_file("var/iot/dldata"), PREVIOUS_DOWNLINK);
}

// `tarnwick pull`: one PULL_DATA and a window of listening without an
// uplink, which the init script's keep-alive instance runs back to back.
namespace {

// A `tarnwick pull` against the stub, which acknowledges the PULL_DATA
// and sends what `replies` makes of its token.
run_result pull_alone(server_stub &stub, const config_overrides &overrides, const reply_script &replies = nullptr,
                      std::vector<std::string> args = {"pull"})
{
    stub.set_script([replies](server_stub &s, const stub_datagram &d) {
        if (wire_bytes ack = ack_for(d); !ack.empty())
            s.reply(d, ack);
        if (replies && d.data.size() >= 4 && d.data[3] == ID_PULL_DATA)
            for (const scripted_reply &r : replies(token_of(d)))
                s.reply(d, r.bytes, r.delay);
    });
    run_options opt;
    opt.argv0 = INSTALLED_TARNWICK;
    opt.args = std::move(args);
    opt.config = lorawan_config(stub.port(), overrides);
    opt.data = UPLINK_PAYLOAD;
    opt.dldata = PREVIOUS_DOWNLINK;
    return run_program(opt, &stub);
}

// How long the run went on after its first datagram, the PULL_DATA.
std::chrono::duration<double> listened_alone(const run_result &r)
{
    return r.wall - (r.datagrams.at(0).arrival - r.start);
}

// How long a pull listens, by keepalive and pull_window.
struct pull_window_case {
    const char *name;
    config_overrides overrides;
    std::chrono::seconds window;
    const char *notice; // the line of a refused keepalive, or null
};

const pull_window_case PULL_WINDOW_CASES[] = {
    {"KeepaliveIsTheWindow", {{"keepalive", "5"}, {"pull_window", "2"}}, 5s, nullptr},
    {"WithoutKeepaliveThePullWindow", {{"pull_window", "2"}}, 2s, nullptr},
    {"KeepaliveZeroThePullWindow", {{"keepalive", "000"}, {"pull_window", "1"}}, 1s, nullptr},
    {"KeepaliveBelowItsLimitsThePullWindow",
     {{"keepalive", "4"}},
     5s,
     "notice: /usr/bin/tarnwick: option keepalive='4' is not 5 to 30 seconds: no keep-alive"},
    {"KeepaliveNoNumberThePullWindow",
     {{"keepalive", "10s"}, {"pull_window", "1"}},
     1s,
     "notice: /usr/bin/tarnwick: option keepalive='10s' is not 5 to 30 seconds: no keep-alive"},
};

class PullWindow : public ::testing::TestWithParam<pull_window_case> {};

// A downlink the server sends while the pull listens: a class C one (imme)
// or one for a moment given by its tmst alone.
struct pull_alone_downlink_case {
    const char *name;
    bool imme;
};

const pull_alone_downlink_case PULL_ALONE_DOWNLINK_CASES[] = {{"ClassC", true}, {"TimedByTmst", false}};

class PullAloneDownlink : public ::testing::TestWithParam<pull_alone_downlink_case> {};

// The tmst clock's reading (microseconds of the wall clock, mod 2^32) `ahead` from now.
std::uint32_t tmst_ahead(std::chrono::milliseconds ahead)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        (std::chrono::system_clock::now() + ahead).time_since_epoch());
    return static_cast<std::uint32_t>(us.count());
}

} // namespace

// One PULL_DATA, in the configured version and with the gateway's EUI, no
// PUSH_DATA (nothing to report), and a window of keepalive seconds, else
// pull_window's; the listening line as every run's.
TEST_P(PullWindow, OnePullDataAndItsWindow)
{
    const pull_window_case &c = GetParam();
    server_stub stub;
    ASSERT_TRUE(stub.ok());
    run_result r = pull_alone(stub, c.overrides);
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    ASSERT_EQ(r.datagrams.size(), 1u);
    gateway_datagram d = parse_gateway_datagram(r.datagrams[0].data);
    EXPECT_EQ(r.datagrams[0].data.size(), 12u);
    EXPECT_EQ(d.version, 1);
    EXPECT_EQ(d.identifier, ID_PULL_DATA);
    EXPECT_EQ(d.gateway_eui, GATEWAY_EUI);
    EXPECT_EQ(r.read_file("var/iot/pull_data"), to_text(r.datagrams[0].data));
    EXPECT_EQ(r.read_file("var/iot/dldata"), PREVIOUS_DOWNLINK);
    EXPECT_GE(listened_alone(r), c.window);
    EXPECT_LT(listened_alone(r), c.window + scaled(1500ms));

    std::vector<std::string> lines = log_lines(r);
    if (c.notice) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.notice), lines.end()) << r.log_text();
    }
    std::erase_if(lines, [](const std::string &l) { return l.starts_with("notice: /usr/bin/tarnwick: option "); });
    ASSERT_EQ(lines.size(), 2u) << r.log_text();
    EXPECT_EQ(lines[0], LISTENING_LINE);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(PULL_ACK_LINE_PATTERN))) << lines[1];
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(, PullWindow, ::testing::ValuesIn(PULL_WINDOW_CASES), row_name());

// Handed over as after an uplink (dltx, dldata, a TX_ACK in version 2),
// but no uplink gives the moment a reference: dltx has no delay_us.
TEST_P(PullAloneDownlink, IsHandedOverWithoutDelay)
{
    const pull_alone_downlink_case &c = GetParam();
    server_stub stub;
    ASSERT_TRUE(stub.ok());
    const std::uint32_t tmst = tmst_ahead(4s);
    const std::string json =
        c.imme ? R"({"txpk":{"imme":true,"freq":869.525,"rfch":0,"powe":14,"modu":"LORA","datr":"SF9BW125",)"
                 R"("codr":"4/5","ipol":true,"size":14,"data":")" +
                     std::string(DOWNLINK_FRAME_BASE64) + R"("}})"
               : R"({"txpk":{"imme":false,"tmst":)" + std::to_string(tmst) +
                     R"(,"freq":869.525,"rfch":0,"powe":14,"modu":"LORA","datr":"SF9BW125",)"
                     R"("codr":"4/5","ipol":true,"size":14,"data":")" +
                     std::string(DOWNLINK_FRAME_BASE64) + R"("}})";
    // Sent a second into the window, long after the PULL_ACK.
    run_result r = pull_alone(stub, {{"keepalive", "5"}, {"protocol", "2"}}, [json](wire_token t) {
        return std::vector<scripted_reply>{{make_pull_resp(json, 2, t.first, t.second), 1000ms}};
    });
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(r.read_file("var/iot/dldata"), to_text(DOWNLINK_FRAME));
    std::string dltx = r.read_file("var/iot/dltx").value_or("");
    EXPECT_TRUE(dltx.starts_with(std::string("data=") + DOWNLINK_FRAME_BASE64 + "\nsize=14\nfreq=869525000\n")) << dltx;
    EXPECT_EQ(dltx.find("delay_us="), std::string::npos) << dltx;
    if (c.imme)
        EXPECT_NE(dltx.find("\nimme=1\n"), std::string::npos) << dltx;
    else
        EXPECT_NE(dltx.find("\nimme=0\ntmst=" + std::to_string(tmst) + "\nairtime_us="), std::string::npos) << dltx;

    // The PULL_DATA, then the TX_ACK from the same socket: in time.
    ASSERT_EQ(r.datagrams.size(), 2u);
    gateway_datagram pull_data = parse_gateway_datagram(r.datagrams[0].data);
    EXPECT_EQ(pull_data.identifier, ID_PULL_DATA);
    gateway_datagram tx_ack = parse_gateway_datagram(r.datagrams[1].data);
    EXPECT_EQ(tx_ack.identifier, 5);
    EXPECT_EQ(tx_ack.json, R"({"txpk_ack":{"error":"NONE"}})");
    EXPECT_EQ(r.datagrams[1].from.sin_port, r.datagrams[0].from.sin_port);
    EXPECT_GE(listened_alone(r), 5s);
}

INSTANTIATE_TEST_SUITE_P(, PullAloneDownlink, ::testing::ValuesIn(PULL_ALONE_DOWNLINK_CASES), row_name());

// An uplink-only gateway never pulls: `tarnwick pull` fails at once,
// saying why, so that the keep-alive loop pauses.
TEST_F(Pull, PullAloneWithDownlinkZeroFails)
{
    run_result r = pull_alone(stub, {{"downlink", "0"}, {"keepalive", "10"}});
    EXPECT_EQ(r.exit_status, 1) << r.log_text();
    EXPECT_TRUE(r.datagrams.empty());
    EXPECT_FALSE(r.file_exists("var/iot/pull_data"));
    std::vector<std::string> lines = log_lines(r);
    ASSERT_EQ(lines.size(), 2u) << r.log_text();
    EXPECT_EQ(lines[0], LISTENING_LINE);
    EXPECT_EQ(lines[1], "err: option downlink is 0: tarnwick pull sends no PULL_DATA: set lorawan.general.downlink");
    EXPECT_LT(r.wall, scaled(1s));
}

// Only the word alone is the job, as with `check`: followed by the rssi
// and the size it is a frame's first word, followed by less the usage line.
TEST_F(Pull, PullWithMoreWordsIsNoPull)
{
    stub.set_script(ack_everything());
    run_options opt;
    opt.argv0 = INSTALLED_TARNWICK;
    opt.args = {"pull", "-57", "2"};
    opt.config = lorawan_config(stub.port(), {{"keepalive", "10"}});
    opt.data = std::string("\x41\x01", 2); // bit 0 set: the frame asks for no downlink
    run_result frame = run_program(opt, &stub);
    EXPECT_EQ(frame.exit_status, 0) << frame.log_text();
    ASSERT_FALSE(frame.datagrams.empty());
    EXPECT_EQ(parse_gateway_datagram(frame.datagrams[0].data).identifier, ID_PUSH_DATA);
    EXPECT_TRUE(parse_gateway_datagram(frame.datagrams[0].data).json.starts_with(R"({"rxpk":[)"));

    run_result usage = pull_alone(stub, {}, nullptr, {"pull", "-57"});
    EXPECT_EQ(usage.exit_status, 0);
    EXPECT_EQ(usage.out, std::string("Usage: ") + INSTALLED_TARNWICK +
                             " rxpk rssi size [key=value...] | stat | pull | check | --version\n");
    EXPECT_TRUE(usage.datagrams.empty());
}
