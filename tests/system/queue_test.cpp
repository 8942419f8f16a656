// SPDX-License-Identifier: ISC
// The downlink queue, /var/iot/downlinks/: every downlink handed over is a
// file of its own there, named by its moment on the tmst clock (the wall
// clock by default), holding dltx's lines. Downlinks that arrive together
// are all queued; a full queue refuses the next one once stale files are
// swept; stale files and what killed runs left are swept after the
// hand-over; whatever sits at the directory's name is never followed.

#include "tests/support/gateway_values.h"
#include "tests/support/table_rows.h"
#include "tests/support/tarnwick_run.h"
#include "tests/support/test_files.h"
#include "tests/support/time_on_air.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t ID_TX_ACK = 5;
constexpr std::int64_t SECOND = 1000000;
const std::string QUEUE = "/var/iot/downlinks";

// The wall clock in microseconds: the tmst clock of the default settings.
std::int64_t wall_us()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * SECOND + t.tv_nsec / 1000;
}

// A queue file's name for `moment`: 20 digits, then a part of its own.
std::string queue_name(std::int64_t moment, const std::string &rest = "4242.0123abcd")
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(moment));
    return digits + std::string(".") + rest;
}

// A LoRa downlink as a server sends it for RX1: at `tmst`, or at once.
std::string txpk_json(const std::string &payload, std::optional<std::uint32_t> tmst)
{
    std::string timing = tmst ? R"("imme":false,"tmst":)" + std::to_string(*tmst) : R"("imme":true)";
    return R"({"txpk":{)" + timing +
           R"(,"freq":869.525,"rfch":0,"powe":14,"modu":"LORA","datr":"SF9BW125","codr":"4/5","ipol":true,"size":)" +
           std::to_string(payload.size()) + R"(,"data":")" + base64_encode(to_bytes(payload)) + R"("}})";
}

// dltx's lines for that downlink, answering an uplink of `uplink_tmst`.
std::string dltx_text(const std::string &payload, std::optional<std::uint32_t> tmst, std::uint32_t uplink_tmst)
{
    std::string text =
        "data=" + base64_encode(to_bytes(payload)) + "\nsize=" + std::to_string(payload.size()) +
        "\nfreq=869525000\ndatr=SF9BW125\nsf=9\nbw=125\ncodr=4/5\npowe=14\nipol=1\nncrc=0\nimme=" + (tmst ? "0" : "1") +
        "\n";
    if (tmst)
        text += "tmst=" + std::to_string(*tmst) + "\ndelay_us=" + std::to_string(*tmst - uplink_tmst) + "\n";
    text +=
        "airtime_us=" + std::to_string(lora_time_on_air_us(9, 125, 5, static_cast<unsigned>(payload.size()), true)) +
        "\n";
    return text;
}

// The names in DIR's queue, sorted; hidden ones included.
std::vector<std::string> queue_files(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir((dir + QUEUE).c_str())) {
        while (const dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The rxpk tmst of the run's PUSH_DATA.
std::uint32_t uplink_tmst(const run_result &r)
{
    static const std::regex tmst(R"re("tmst":([0-9]+))re");
    for (const stub_datagram &d : r.datagrams) {
        gateway_datagram g = parse_gateway_datagram(d.data);
        std::smatch m;
        if (g.has_header && g.identifier == 0 && std::regex_search(g.json, m, tmst))
            return static_cast<std::uint32_t>(std::stoull(m[1].str()));
    }
    ADD_FAILURE() << "no rxpk tmst";
    return 0;
}

// A downlink of the script: its payload and its moment, microseconds from
// the moment the PULL_DATA arrives (nullopt: imme).
struct scripted_downlink {
    std::string payload;
    std::optional<std::int64_t> in_us;
};

// Runs of protocol 2 with a pull window of one second: an uplink that
// pulls, answered with `downlinks` together, 20 ms after the PULL_DATA.
class with_queue_runs {
protected:
    run_result pull(std::vector<scripted_downlink> downlinks, run_options opt = {})
    {
        stub.set_script([this, downlinks = std::move(downlinks)](server_stub &s, const stub_datagram &d) {
            if (d.data.size() < 4 || (d.data[3] != ID_PUSH_DATA && d.data[3] != ID_PULL_DATA))
                return;
            s.reply(d, ack_for(d));
            if (d.data[3] != ID_PULL_DATA)
                return;
            pulled_at = wall_us();
            for (const scripted_downlink &dl : downlinks) {
                std::optional<std::uint32_t> tmst;
                if (dl.in_us)
                    tmst = static_cast<std::uint32_t>(pulled_at + *dl.in_us);
                sent_tmst.push_back(tmst);
                s.reply(d, make_pull_resp(txpk_json(dl.payload, tmst), 2), 20ms);
            }
        });
        if (opt.args.empty())
            opt.args = {"rxpk", "-57", std::to_string(UPLINK_PAYLOAD.size())};
        opt.config = lorawan_config(stub.port(), {{"protocol", "2"}, {"pull_window", "1"}});
        opt.data = UPLINK_PAYLOAD;
        opt.dldata = PREVIOUS_DOWNLINK;
        return run_program(opt, &stub);
    }

    server_stub stub;
    std::int64_t pulled_at = 0;
    std::vector<std::optional<std::uint32_t>> sent_tmst;
};

class Queue : public with_queue_runs, public ::testing::Test {};

// ---------------------------------------------------------------------------
// A queue of 16 files before the run: the stale among them are swept to
// make room; without any, the new downlink is refused, and dltx and dldata
// are written all the same.
struct full_case {
    const char *name;
    int fresh; // moments 10 s ahead
    int stale; // moments two minutes ago
    std::string code;
    bool queued;
};

const full_case FULL_CASES[] = {
    {"SixteenFreshFilesRefuseTheDownlink", 16, 0, "COLLISION_PACKET", false},
    {"StaleFilesMakeRoom", 13, 3, "NONE", true},
    {"FifteenFilesLeaveRoomForOne", 15, 0, "NONE", true},
};

class FullQueue : public with_queue_runs, public ::testing::TestWithParam<full_case> {};

// ---------------------------------------------------------------------------
// Whatever sits at /var/iot/downlinks that is not a directory is removed,
// never followed, and the directory made.
struct planted_case {
    const char *name;
    std::function<void(const std::string &dir)> plant;
};

const planted_case PLANTED_CASES[] = {
    {"Nothing", [](const std::string &) {}},
    {"LinkToADirectory",
     [](const std::string &dir) {
         ASSERT_EQ(mkdir((dir + "/elsewhere").c_str(), 0755), 0);
         ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + QUEUE).c_str()), 0);
     }},
    {"DanglingLink",
     [](const std::string &dir) { ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + QUEUE).c_str()), 0); }},
    {"RegularFile", [](const std::string &dir) { write_text(dir + QUEUE, "not a directory"); }},
};

class PlantedAtTheQueue : public with_queue_runs, public ::testing::TestWithParam<planted_case> {};

// The queue's directory and files keep their modes whatever the umask.
struct umask_case {
    const char *name;
    const char *umask;
};

const umask_case UMASK_CASES[] = {
    {"UmaskZero", "000"},
    {"UmaskOfOwnerOnly", "077"},
};

class QueueUmask : public with_queue_runs, public ::testing::TestWithParam<umask_case> {};

} // namespace

// Downlinks that arrive together are all queued, each under a name whose
// 20 digits are its moment on the tmst clock, not wrapped (its low 32 bits
// are the txpk's tmst), so that the names sort by moment whatever order
// they came in. Each file holds the lines dltx had for it.
TEST_F(Queue, DownlinksArrivingTogetherAreAllQueuedInTheOrderOfTheirMoments)
{
    const std::vector<scripted_downlink> downlinks = {{"third", 4 * SECOND},
                                                      {"too late", -30 * SECOND},
                                                      {"second", 2 * SECOND},
                                                      {"first", SECOND},
                                                      {"at once", std::nullopt}};
    run_result r = pull(downlinks);
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    // The one 30 s late is not queued (no radio can make it), and the
    // server is told so.
    EXPECT_EQ(tx_ack_codes(r.datagrams), (std::vector<std::string>{"NONE", "TOO_LATE", "NONE", "NONE", "NONE"}));
    std::int64_t ended = wall_us();

    std::vector<std::string> names = queue_files(r.dir);
    ASSERT_EQ(names.size(), downlinks.size() - 1);
    std::uint32_t uplink = uplink_tmst(r);
    std::vector<std::string> order;
    static const std::regex form("^([0-9]{20})\\.([0-9]+)\\.[0-9a-f]{8}$");
    for (const std::string &name : names) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, form)) << name;
        EXPECT_EQ(std::stol(m[2].str()), r.pid) << name;
        std::int64_t moment = std::stoll(m[1].str());
        std::optional<std::string> text = read_text(r.dir + QUEUE + "/" + name);
        ASSERT_TRUE(text) << name;
        auto it = std::find_if(downlinks.begin(), downlinks.end(), [&](const scripted_downlink &dl) {
            return text->starts_with("data=" + base64_encode(to_bytes(dl.payload)) + "\n");
        });
        ASSERT_NE(it, downlinks.end()) << *text;
        std::size_t i = static_cast<std::size_t>(it - downlinks.begin());
        order.push_back(it->payload);
        EXPECT_EQ(*text, dltx_text(it->payload, sent_tmst.at(i), uplink)) << name;
        if (it->in_us) {
            EXPECT_EQ(static_cast<std::uint32_t>(moment), *sent_tmst.at(i)) << name;
            EXPECT_EQ(moment, pulled_at + *it->in_us) << name;
        } else {
            // Named by the moment it was handed over.
            EXPECT_GE(moment, pulled_at) << name;
            EXPECT_LE(moment, ended) << name;
        }
        struct stat st;
        ASSERT_EQ(lstat((r.dir + QUEUE + "/" + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"at once", "first", "second", "third"}));
    // The last one handed over is in dltx, with the same lines.
    EXPECT_EQ(r.read_file("var/iot/dltx"), dltx_text("at once", std::nullopt, uplink));
    EXPECT_EQ(r.read_file("var/iot/dldata"), "at once");
}

// Runs that overlap queue beside each other, and nothing of one run's
// replaces the other's.
TEST_F(Queue, RunsThatOverlapBothQueue)
{
    // Each run's downlink at a moment of its own, 0.4 s apart: the radio
    // can send both (two sent at once would overlap on the air).
    auto pulls = std::make_shared<int>(0);
    stub.set_script([pulls](server_stub &s, const stub_datagram &d) {
        if (d.data.size() < 4 || (d.data[3] != ID_PUSH_DATA && d.data[3] != ID_PULL_DATA))
            return;
        s.reply(d, ack_for(d));
        if (d.data[3] != ID_PULL_DATA)
            return;
        auto moment = static_cast<std::uint32_t>(wall_us() + SECOND / 2 + (*pulls)++ * (2 * SECOND / 5));
        s.reply(d, make_pull_resp(txpk_json("for " + std::to_string(d.from.sin_port), moment), 2), 20ms);
    });
    run_options opt{.args = {"rxpk", "-57", std::to_string(UPLINK_PAYLOAD.size())}};
    opt.config = lorawan_config(stub.port(), {{"protocol", "2"}, {"pull_window", "1"}});
    opt.data = UPLINK_PAYLOAD;
    run_group g = run_together({opt, opt}, &stub);
    for (const run_result &r : g.runs)
        EXPECT_EQ(r.exit_status, 0) << r.log_text();
    std::vector<std::string> names = queue_files(g.dir);
    ASSERT_EQ(names.size(), 2u);
    std::vector<std::string> payloads;
    for (const std::string &name : names) {
        EXPECT_NE(name[0], '.') << name;
        payloads.push_back(read_text(g.dir + QUEUE + "/" + name).value_or("").substr(0, 20));
    }
    EXPECT_NE(payloads[0], payloads[1]);
}

TEST_P(FullQueue, IsSweptThenRefusesTheNewDownlink)
{
    const full_case &c = GetParam();
    std::vector<std::string> planted;
    std::int64_t now = wall_us();
    for (int i = 0; i < c.fresh; i++)
        planted.push_back(queue_name(now + 10 * SECOND + i, "4242.0000000" + std::to_string(i % 10)));
    std::vector<std::string> stale;
    for (int i = 0; i < c.stale; i++)
        stale.push_back(queue_name(now - 120 * SECOND + i));
    run_result r = pull({{"new downlink", std::nullopt}}, {.prepare = [&](const std::string &dir) {
                            ASSERT_EQ(mkdir((dir + QUEUE).c_str(), 0755), 0);
                            for (const std::string &name : planted)
                                write_text(dir + QUEUE + "/" + name, "planted");
                            for (const std::string &name : stale)
                                write_text(dir + QUEUE + "/" + name, "stale");
                        }});
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(tx_ack_codes(r.datagrams), std::vector<std::string>{c.code});
    // dltx and dldata as ever: a radio side that knows nothing of the
    // queue gets the downlink.
    EXPECT_EQ(r.read_file("var/iot/dldata"), "new downlink");
    EXPECT_EQ(r.read_file("var/iot/dltx"), dltx_text("new downlink", std::nullopt, 0));
    std::vector<std::string> names = queue_files(r.dir);
    std::vector<std::string> kept;
    std::copy_if(names.begin(), names.end(), std::back_inserter(kept),
                 [&](const std::string &n) { return std::find(planted.begin(), planted.end(), n) != planted.end(); });
    EXPECT_EQ(kept.size(), planted.size());
    EXPECT_EQ(names.size(), planted.size() + (c.queued ? 1 : 0)) << testing::PrintToString(names);
    if (c.queued) {
        auto own = std::find_if(names.begin(), names.end(), [&](const std::string &n) {
            return std::find(planted.begin(), planted.end(), n) == planted.end();
        });
        ASSERT_NE(own, names.end());
        EXPECT_EQ(read_text(r.dir + QUEUE + "/" + *own), r.read_file("var/iot/dltx"));
    }
}

INSTANTIATE_TEST_SUITE_P(, FullQueue, ::testing::ValuesIn(FULL_CASES), row_name());

// After its hand-over, a run sweeps the queue: files whose moment passed
// more than a minute ago, or lies further ahead than a tmst can reach (the
// clock was another), and the dot-names of runs that died, whatever they
// are. Files still to come, the files of live runs and names that are no
// queue file's stay.
TEST_F(Queue, SweepRemovesStaleFilesAfterTheHandOver)
{
    std::int64_t now = wall_us();
    const std::string dead = std::to_string(dead_pid());
    const std::string live = std::to_string(getpid());
    const std::vector<std::string> gone = {
        queue_name(now - 120 * SECOND),
        queue_name(now - 3600 * SECOND),
        queue_name(1),
        queue_name(now + (std::int64_t{1} << 31) + 60 * SECOND),
        "." + queue_name(now + 10 * SECOND, dead + ".0123abcd"),
        "." + queue_name(now + 20 * SECOND, dead + ".deadbeef"),
    };
    const std::vector<std::string> kept = {
        queue_name(now - 30 * SECOND),
        queue_name(now + 10 * SECOND),
        queue_name(now + 1800 * SECOND),
        "." + queue_name(now + 10 * SECOND, live + ".0123abcd"),
        "notes",
    };
    run_result r =
        pull({{"new downlink", std::nullopt}}, {.prepare = [&](const std::string &dir) {
                 ASSERT_EQ(mkdir((dir + QUEUE).c_str(), 0755), 0);
                 write_text(dir + "/outside", "outside");
                 for (const std::string &name : kept)
                     write_text(dir + QUEUE + "/" + name, "kept");
                 for (std::size_t i = 0; i + 1 < gone.size(); i++)
                     write_text(dir + QUEUE + "/" + gone[i], "gone");
                 // A dead run's dot-name that is a link: removed, not followed.
                 ASSERT_EQ(symlink((dir + "/outside").c_str(), (dir + QUEUE + "/" + gone.back()).c_str()), 0);
             }});
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(tx_ack_codes(r.datagrams), std::vector<std::string>{"NONE"});
    std::vector<std::string> names = queue_files(r.dir);
    for (const std::string &name : gone)
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << "not swept: " << name;
    for (const std::string &name : kept)
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << "swept: " << name;
    EXPECT_EQ(names.size(), kept.size() + 1) << testing::PrintToString(names);
    EXPECT_EQ(read_text(r.dir + "/outside"), "outside");
}

TEST_P(PlantedAtTheQueue, IsReplacedByTheDirectory)
{
    const planted_case &c = GetParam();
    run_result r = pull({{"new downlink", std::nullopt}}, {.prepare = c.plant});
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(tx_ack_codes(r.datagrams), std::vector<std::string>{"NONE"});
    struct stat st;
    ASSERT_EQ(lstat((r.dir + QUEUE).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::vector<std::string> names = queue_files(r.dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(read_text(r.dir + QUEUE + "/" + names[0]), r.read_file("var/iot/dltx"));
    // Nothing went where a link led.
    if (DIR *d = opendir((r.dir + "/elsewhere").c_str())) {
        int entries = 0;
        while (readdir(d))
            entries++;
        closedir(d);
        EXPECT_EQ(entries, 2);
    }
    EXPECT_FALSE(r.file_exists("nowhere"));
}

INSTANTIATE_TEST_SUITE_P(, PlantedAtTheQueue, ::testing::ValuesIn(PLANTED_CASES), row_name());

TEST_P(QueueUmask, LeavesTheQueueReadableAndNotWritableByOthers)
{
    const umask_case &c = GetParam();
    run_options opt{.program = "/bin/sh"};
    opt.args = {"-c", std::string("umask ") + c.umask + "; exec \"$@\"", "sh"};
    std::vector<std::string> words = launcher_words();
    for (std::string &w : words)
        if (w == "{argv0}")
            w = INSTALLED_TARNWICK;
    words.push_back(tarnwick_program());
    for (const std::string &word : words)
        opt.args.push_back(word);
    for (const char *arg : {"rxpk", "-57", "22"})
        opt.args.push_back(arg);
    run_result r = pull({{"new downlink", std::nullopt}}, opt);
    EXPECT_EQ(r.exit_status, 0) << r.log_text() << r.err;
    struct stat st;
    ASSERT_EQ(stat((r.dir + QUEUE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::vector<std::string> names = queue_files(r.dir);
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(stat((r.dir + QUEUE + "/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

INSTANTIATE_TEST_SUITE_P(, QueueUmask, ::testing::ValuesIn(UMASK_CASES), row_name());
