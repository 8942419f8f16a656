// SPDX-License-Identifier: ISC
// The hand-over to the radio side when the server or a neighbour means
// harm. The server's part: replies that hold no downlink of their own, more
// downlinks than any server sends for one uplink, replies of other
// identifiers, data texts whose dltx line must still be clean base64. The
// neighbour's part: /var/iot/data with a second name, /var/iot itself a
// symbolic link, the umask and the file size limit a run starts with,
// directories planted where the temporary files go, and whatever dead runs
// left there.

#include "tests/support/gateway_values.h"
#include "tests/support/table_rows.h"
#include "tests/support/tarnwick_run.h"
#include "tests/support/test_files.h"
#include "tests/support/time_on_air.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string &UPLINK = UPLINK_PAYLOAD; // first byte 0x40: a pull follows
const std::string &PREVIOUS = PREVIOUS_DOWNLINK;
const std::string PREVIOUS_DLTX = "data=cHJldmlvdXM=\nsize=8\n";
constexpr std::uint8_t ID_TX_ACK = 5;

const std::string NO_DATA_WARNING = "warning: WARNING: [down] PULL_RESP without a data field: not handed over";
const std::string OVER_LIMIT_WARNING = "warning: WARNING: [down] more than 8 downlinks in one pull: not handed over";

// A reply to the PULL_DATA, sent this long after it arrived.
struct scripted_reply {
    wire_bytes bytes;
    std::chrono::milliseconds delay;
};

// The usual PULL_RESP of the stub (downlink_json) for `payload`, or for a
// data text of the server's own that claims `size` bytes.
wire_bytes downlink(const std::string &payload)
{
    return make_pull_resp(downlink_json(to_bytes(payload)));
}
wire_bytes downlink_text(const std::string &data_text, std::size_t size)
{
    return make_pull_resp(downlink_json(data_text, size));
}

wire_bytes with_identifier(wire_bytes reply, std::uint8_t identifier)
{
    reply.at(3) = identifier;
    return reply;
}

// dltx as written for a downlink_json PULL_RESP whose payload is `payload`.
std::string dltx_of(const std::string &payload)
{
    return "data=" + base64_encode(to_bytes(payload)) + "\nsize=" + std::to_string(payload.size()) +
           "\nfreq=869525000\ndatr=SF9BW125\nsf=9\nbw=125\ncodr=4/5\npowe=14\nipol=1\nncrc=0\nimme=1\nairtime_us=" +
           std::to_string(lora_time_on_air_us(9, 125, 5, static_cast<unsigned>(payload.size()), true)) + "\n";
}

std::vector<std::string> lines_starting(const run_result &r, const std::string &start)
{
    std::vector<std::string> found;
    for (const std::string &l : log_lines(r))
        if (l.starts_with(start))
            found.push_back(l);
    return found;
}

// The words that start tarnwick as the rig would: under TARNWICK_TEST_WRAPPER
// when that is set, with the installed path for its argv[0].
std::vector<std::string> launched_tarnwick()
{
    std::vector<std::string> words = launcher_words();
    for (std::string &w : words)
        if (w == "{argv0}")
            w = INSTALLED_TARNWICK;
    words.push_back(tarnwick_program());
    return words;
}

// The runs of these tests: the installed argv[0] (unless `opt.program` is a
// launcher of the test's own), protocol version 2, a pull window of one
// second (unless given); an uplink that pulls, with dldata and dltx of a
// previous downlink.
class with_handover_runs {
protected:
    run_result pull(std::vector<scripted_reply> replies, run_options opt = {}, const char *pull_window = "1")
    {
        stub.set_script([replies = std::move(replies)](server_stub &s, const stub_datagram &d) {
            if (d.data.size() < 4 || (d.data[3] != ID_PUSH_DATA && d.data[3] != ID_PULL_DATA))
                return;
            // Acknowledged in the version it came in.
            s.reply(d,
                    make_ack(d.data[0], d.data[1], d.data[2], d.data[3] == ID_PUSH_DATA ? ID_PUSH_ACK : ID_PULL_ACK));
            if (d.data[3] == ID_PULL_DATA)
                for (const scripted_reply &r : replies)
                    s.reply(d, r.bytes, r.delay);
        });
        if (opt.args.empty())
            opt.args = {"rxpk", "-57", std::to_string(UPLINK.size())};
        if (opt.program == tarnwick_program())
            opt.argv0 = INSTALLED_TARNWICK;
        opt.config = lorawan_config(stub.port(), {{"protocol", "2"}, {"pull_window", pull_window}});
        if (!opt.data)
            opt.data = UPLINK;
        opt.dldata = PREVIOUS;
        opt.prepare = [own = opt.prepare](const std::string &dir) {
            write_text(dir + "/var/iot/dltx", PREVIOUS_DLTX);
            if (own)
                own(dir);
        };
        return run_program(opt, &stub);
    }

    server_stub stub;
};

// ---------------------------------------------------------------------------
// What the server sends during one pull, and what the radio side and the
// server get of it: dldata and dltx after the run, the TX_ACK codes in
// order, and the warning lines.
struct reply_case {
    const char *name;
    std::vector<scripted_reply> replies;
    std::string dldata;
    std::string dltx;
    std::vector<std::string> codes;
    std::vector<std::string> warnings;
};

// Each reply 250 ms after the one before: the radio has sent the one
// before (its time on air, 0.15 s, and the gap the radio keeps between two,
// 32.5 ms), so that no downlink sent at once overlaps another. The nine
// replies of the longest row take 2.02 s: runs of these rows listen for
// three.
std::vector<scripted_reply> spaced(const std::vector<wire_bytes> &replies)
{
    std::vector<scripted_reply> out;
    for (std::size_t i = 0; i < replies.size(); ++i)
        out.push_back({replies[i], std::chrono::milliseconds(20 + 250 * i)});
    return out;
}

std::vector<wire_bytes> numbered_downlinks(int count)
{
    std::vector<wire_bytes> out;
    for (int n = 1; n <= count; ++n)
        out.push_back(downlink("downlink " + std::to_string(n)));
    return out;
}

const wire_bytes BARE_PREFIX = {1, 0, 0, ID_PULL_RESP};

const reply_case REPLY_CASES[] = {
    // A reply without a data key of its own holds no downlink: the texts
    // the first one left are not handed over a second time.
    {"BarePrefixAfterADownlink",
     spaced({downlink("first"), BARE_PREFIX}),
     "first",
     dltx_of("first"),
     {"NONE", "TX_FREQ"},
     {NO_DATA_WARNING}},
    {"EmptyTxpkAfterADownlink",
     spaced({downlink("first"), make_pull_resp(R"({"txpk":{}})")}),
     "first",
     dltx_of("first"),
     {"NONE", "TX_FREQ"},
     {NO_DATA_WARNING}},
    {"SizeWithoutDataAfterADownlink",
     spaced({downlink("first"), make_pull_resp(R"({"txpk":{"imme":true,"size":5}})")}),
     "first",
     dltx_of("first"),
     {"NONE", "TX_FREQ"},
     {NO_DATA_WARNING}},
    // Read as a PULL_RESP, but no TX_ACK answers an identifier other than 3.
    {"IdentifierZeroAfterADownlink",
     spaced({downlink("first"), with_identifier(make_pull_resp("{}"), 0)}),
     "first",
     dltx_of("first"),
     {"NONE"},
     {NO_DATA_WARNING}},
    // A data text of its own, even an empty one, is a downlink.
    {"EmptyDataIsStillADownlink", spaced({downlink("first"), downlink("")}), "", dltx_of(""), {"NONE", "NONE"}, {}},
    // Downlinks under other identifiers reach the files, and draw no TX_ACK.
    {"OtherIdentifiersAreHandedOverWithoutATxAck",
     spaced({with_identifier(downlink("push ack id"), 1), with_identifier(downlink("tx ack id"), ID_TX_ACK),
             with_identifier(downlink("identifier 200"), 200)}),
     "identifier 200",
     dltx_of("identifier 200"),
     {},
     {}},
    // Eight downlinks are handed over, the ninth is refused.
    {"NineDownlinks",
     spaced(numbered_downlinks(9)),
     "downlink 8",
     dltx_of("downlink 8"),
     {"NONE", "NONE", "NONE", "NONE", "NONE", "NONE", "NONE", "NONE", "COLLISION_PACKET"},
     {OVER_LIMIT_WARNING}},
    {"ReplyWithoutDataDoesNotCount",
     spaced([] {
         std::vector<wire_bytes> r = numbered_downlinks(8);
         r.insert(r.begin() + 4, BARE_PREFIX);
         return r;
     }()),
     "downlink 8",
     dltx_of("downlink 8"),
     {"NONE", "NONE", "NONE", "NONE", "TX_FREQ", "NONE", "NONE", "NONE", "NONE"},
     {NO_DATA_WARNING}},
    // dltx's data line is the padded base64 of the payload handed over,
    // whatever the server wrote after the '=' the decoder stops at, and
    // whether it padded its text.
    {"DataTextEndingInALineFeed", spaced({downlink_text("YQ=\n", 1)}), "a", dltx_of("a"), {"NONE"}, {}},
    {"DataTextEndingInACarriageReturn", spaced({downlink_text("YQ=\r", 1)}), "a", dltx_of("a"), {"NONE"}, {}},
    {"DataTextEndingInAnEscape", spaced({downlink_text("YQ=\x1b", 1)}), "a", dltx_of("a"), {"NONE"}, {}},
    {"UnpaddedDataText", spaced({downlink_text("YWI", 2)}), "ab", dltx_of("ab"), {"NONE"}, {}},
};

class ServerReplies : public with_handover_runs, public ::testing::TestWithParam<reply_case> {};

// ---------------------------------------------------------------------------
// What a neighbour who may write in /var (before /var/iot exists) or in
// /var/iot plants: the run ends with status 1 and its one error line,
// sends nothing, and writes nothing where the link leads.
struct planted_link_case {
    const char *name;
    std::function<void(const std::string &dir)> plant;
    std::string error; // a pattern (the C library's words in it vary)
    std::function<void(const run_result &)> check;
};

const std::string ROOT_SECRET = "root's own secret";

const planted_link_case PLANTED_LINK_CASES[] = {
    // A second name of a file only root may read, on the same file system.
    {"DataWithASecondHardLink",
     [](const std::string &dir) {
         write_text(dir + "/secret", ROOT_SECRET, 0600);
         ASSERT_EQ(unlink((dir + "/var/iot/data").c_str()), 0);
         ASSERT_EQ(link((dir + "/secret").c_str(), (dir + "/var/iot/data").c_str()), 0);
     },
     "err: can't read data file! /var/iot/data: not a regular file of one name",
     [](const run_result &r) { EXPECT_EQ(read_text(r.dir + "/secret"), ROOT_SECRET); }},
    // /var/iot a link to a directory elsewhere, which holds a payload.
    {"IotDirectoryIsASymbolicLink",
     [](const std::string &dir) {
         ASSERT_EQ(rename((dir + "/var/iot").c_str(), (dir + "/var/elsewhere").c_str()), 0);
         ASSERT_EQ(symlink("elsewhere", (dir + "/var/iot").c_str()), 0);
     },
     "err: can't open data file! /var/iot/data: .+",
     [](const run_result &r) {
         struct stat st;
         ASSERT_EQ(lstat((r.dir + "/var/iot").c_str(), &st), 0);
         EXPECT_TRUE(S_ISLNK(st.st_mode));
         EXPECT_EQ(iot_files(r.dir), (std::vector<std::string>{"data", "dldata", "dltx"}))
             << "written through the link";
         EXPECT_EQ(read_text(r.dir + "/var/elsewhere/dldata"), PREVIOUS);
     }},
};

class PlantedLink : public with_handover_runs, public ::testing::TestWithParam<planted_link_case> {};

// ---------------------------------------------------------------------------
// The radio side's files are 0644 whatever umask the run starts with: never
// writable by others, always readable by the radio side's user.
struct umask_case {
    const char *name;
    const char *umask;
};

const umask_case UMASK_CASES[] = {
    {"UmaskZero", "000"},
    {"UmaskOfOwnerOnly", "077"},
};

class Umask : public with_handover_runs, public ::testing::TestWithParam<umask_case> {};

// A file size limit: writes beyond it fail as on a full disk, the run is
// never killed for it, the PULL_DATA goes out whatever pull_data's write
// did, and the downlink is refused (COLLISION_PACKET) with both its files
// as they were and no temporary file left.
struct size_limit_case {
    const char *name;
    const char *fsize;
    bool pull_data_written; // 12 bytes fit
};

const size_limit_case SIZE_LIMIT_CASES[] = {
    {"NoByteAtAll", "0", false},
    {"TwentyBytes", "20", true},
};

class FileSizeLimit : public with_handover_runs, public ::testing::TestWithParam<size_limit_case> {};

class Handover : public with_handover_runs, public ::testing::Test {};

} // namespace

TEST_P(ServerReplies, ReachTheRadioSideAndTheServer)
{
    const reply_case &c = GetParam();
    run_result r = pull(c.replies, {}, "3");
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(r.read_file("var/iot/dldata"), c.dldata);
    EXPECT_EQ(r.read_file("var/iot/dltx"), c.dltx);
    EXPECT_EQ(tx_ack_codes(r.datagrams), c.codes);
    EXPECT_EQ(lines_starting(r, "warning: "), c.warnings) << r.log_text();
    EXPECT_EQ(iot_files(r.dir), (std::vector<std::string>{"data", "dldata", "dltx", "pull_data"}));
}

INSTANTIATE_TEST_SUITE_P(, ServerReplies, ::testing::ValuesIn(REPLY_CASES), row_name());

TEST_P(PlantedLink, IsRefused)
{
    const planted_link_case &c = GetParam();
    run_result r = pull(spaced({downlink("new downlink")}), {.prepare = c.plant});
    EXPECT_EQ(r.exit_status, 1) << r.log_text();
    EXPECT_TRUE(r.datagrams.empty());
    std::vector<std::string> errors = lines_starting(r, "err: ");
    ASSERT_EQ(errors.size(), 1u) << r.log_text();
    EXPECT_TRUE(std::regex_match(errors[0], std::regex(c.error))) << errors[0];
    c.check(r);
}

INSTANTIATE_TEST_SUITE_P(, PlantedLink, ::testing::ValuesIn(PLANTED_LINK_CASES), row_name());

TEST_P(Umask, LeavesTheFilesReadableAndNotWritableByOthers)
{
    const umask_case &c = GetParam();
    run_options opt{.program = "/bin/sh"};
    opt.args = {"-c", std::string("umask ") + c.umask + "; exec \"$@\"", "sh"};
    for (const std::string &word : launched_tarnwick())
        opt.args.push_back(word);
    for (const char *arg : {"rxpk", "-57", "22"})
        opt.args.push_back(arg);
    run_result r = pull(spaced({downlink("new downlink")}), opt);
    EXPECT_EQ(r.exit_status, 0) << r.log_text() << r.err;
    EXPECT_EQ(r.read_file("var/iot/dldata"), "new downlink");
    for (const char *file : {"dldata", "dltx", "pull_data"}) {
        struct stat st;
        ASSERT_EQ(stat((r.dir + "/var/iot/" + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(, Umask, ::testing::ValuesIn(UMASK_CASES), row_name());

TEST_P(FileSizeLimit, FailsTheWritesNotTheRun)
{
    const size_limit_case &c = GetParam();
    // The limit would bind a launcher too (valgrind writes files of its own
    // as it starts): the bare program only.
    if (!launcher_words().empty())
        GTEST_SKIP() << "runs the program without its launcher";
    run_options opt{.program = "/usr/bin/prlimit"};
    opt.args = {std::string("--fsize=") + c.fsize, tarnwick_program(), "rxpk", "-57", std::to_string(UPLINK.size())};
    run_result r = pull(spaced({downlink("new downlink")}), opt);
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_status, 0) << r.log_text() << r.err;
    ASSERT_GE(r.datagrams.size(), 2u) << "no PULL_DATA";
    EXPECT_EQ(r.datagrams[1].data.at(3), ID_PULL_DATA);
    EXPECT_EQ(tx_ack_codes(r.datagrams), std::vector<std::string>{"COLLISION_PACKET"});
    EXPECT_EQ(r.read_file("var/iot/dldata"), PREVIOUS);
    EXPECT_EQ(r.read_file("var/iot/dltx"), PREVIOUS_DLTX);
    if (c.pull_data_written) {
        EXPECT_EQ(r.read_file("var/iot/pull_data"), to_text(r.datagrams[1].data));
        EXPECT_EQ(iot_files(r.dir), (std::vector<std::string>{"data", "dldata", "dltx", "pull_data"}));
    } else {
        EXPECT_EQ(iot_files(r.dir), (std::vector<std::string>{"data", "dldata", "dltx"}));
    }
}

INSTANTIATE_TEST_SUITE_P(, FileSizeLimit, ::testing::ValuesIn(SIZE_LIMIT_CASES), row_name());

// A neighbour plants directories at the names the temporary files of the
// next runs would have had, were they made of the process id alone (as
// they once were): the next run's names are its own, and it hands over.
TEST_F(Handover, DirectoriesPlantedAtFutureProcessIdsDoNotBlockTheHandOver)
{
    constexpr long AHEAD = 1000;
    long last = 0;
    std::optional<std::string> last_pid = read_text("/proc/sys/kernel/ns_last_pid");
    ASSERT_TRUE(last_pid);
    last = std::stol(*last_pid);
    run_result r =
        pull(spaced({downlink("new downlink")}), {.prepare = [last](const std::string &dir) {
                 for (long pid = last + 1; pid <= last + AHEAD; ++pid)
                     for (const char *prefix : {".dldata.", ".dltx.", ".pull_data."})
                         ASSERT_EQ(mkdir((dir + "/var/iot/" + prefix + std::to_string(pid)).c_str(), 0755), 0);
             }});
    ASSERT_GT(r.pid, last);
    ASSERT_LE(r.pid, last + AHEAD) << "the run's process id was not among those planted";
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(tx_ack_codes(r.datagrams), std::vector<std::string>{"NONE"});
    EXPECT_EQ(r.read_file("var/iot/dldata"), "new downlink");
    EXPECT_EQ(r.read_file("var/iot/dltx"), dltx_of("new downlink"));
    EXPECT_EQ(r.read_file("var/iot/pull_data"), to_text(r.datagrams.at(1).data));
    for (const std::string &name : iot_files(r.dir))
        for (const char *prefix : {".dldata.", ".dltx.", ".pull_data."})
            EXPECT_FALSE(name.starts_with(prefix + std::to_string(r.pid) + ".")) << "left behind: " << name;
}

// What runs that died left, whatever it is, goes; a link is removed, never
// followed; a directory with something in it is not walked; what a live
// process writes stays.
TEST_F(Handover, SweepRemovesWhatDeadRunsLeftWhateverItIs)
{
    const std::string dead = std::to_string(dead_pid());
    const std::string live = ".dltx." + std::to_string(getpid()) + ".33333333";
    const std::string full_directory = ".dltx." + dead + ".22222222";
    run_result r =
        pull(spaced({downlink("new downlink")}), {.prepare = [&](const std::string &dir) {
                 const std::string iot = dir + "/var/iot/";
                 write_text(dir + "/outside", "not in /var/iot");
                 ASSERT_EQ(mkdir((dir + "/outside-dir").c_str(), 0755), 0);
                 write_text(dir + "/outside-dir/file", "not in /var/iot either");
                 write_text(iot + ".dldata." + dead + ".0123abcd", "half a downlink");
                 write_text(iot + ".dldata." + dead, "named as older versions did");
                 ASSERT_EQ(mkdir((iot + ".dltx." + dead + ".89abcdef").c_str(), 0755), 0);
                 ASSERT_EQ(symlink((dir + "/outside").c_str(), (iot + ".pull_data." + dead + ".00000000").c_str()), 0);
                 ASSERT_EQ(symlink((dir + "/outside-dir").c_str(), (iot + ".dldata." + dead + ".11111111").c_str()), 0);
                 ASSERT_EQ(mkdir((iot + full_directory).c_str(), 0755), 0);
                 write_text(iot + full_directory + "/inside", "kept");
                 write_text(iot + live, "a live run's");
             }});
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(tx_ack_codes(r.datagrams), std::vector<std::string>{"NONE"});
    EXPECT_EQ(r.read_file("var/iot/dldata"), "new downlink");
    std::vector<std::string> expected = {full_directory, live, "data", "dldata", "dltx", "pull_data"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(iot_files(r.dir), expected);
    EXPECT_EQ(read_text(r.dir + "/var/iot/" + full_directory + "/inside"), "kept");
    EXPECT_EQ(read_text(r.dir + "/outside"), "not in /var/iot");
    EXPECT_EQ(read_text(r.dir + "/outside-dir/file"), "not in /var/iot either");
}
