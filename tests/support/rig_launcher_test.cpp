// SPDX-License-Identifier: ISC
// The rig's launcher mechanism (TARNWICK_TEST_WRAPPER): the program under
// test runs under the launcher and still sees the argv[0] the test asked
// for, whether the launcher can set it ({argv0}) or not (the program is then
// placed at that path inside the run's private namespace). And the programs
// under test as the environment names them (TARNWICK_TEST_TARNWICK,
// TARNWICK_TEST_UDPSINK), which the launcher starts as it starts the
// build's own.

#include "tests/support/gateway_values.h"
#include "tests/support/live_program.h"
#include "tests/support/tarnwick_run.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

const char *const PROG = INSTALLED_TARNWICK;

// A launcher that leaves a mark on standard error, so that a test sees it ran.
std::string write_launcher(const std::string &dir, bool sets_argv0)
{
    std::string path = dir + (sets_argv0 ? "/launch-argv0" : "/launch");
    std::ofstream f(path);
    if (sets_argv0)
        f << "#!/bin/bash\necho launched >&2\nargv0=$1\nshift\nexec -a \"$argv0\" \"$@\"\n";
    else
        f << "#!/bin/sh\necho launched >&2\nexec \"$@\"\n";
    f.close();
    chmod(path.c_str(), 0755);
    return path;
}

// A stand-in for a program under test: it says its name and arguments.
std::string write_stand_in(const std::string &dir, const std::string &name)
{
    std::string path = dir + "/" + name;
    std::ofstream f(path);
    f << "#!/bin/sh\necho " << name << " \"$@\"\n";
    f.close();
    chmod(path.c_str(), 0755);
    return path;
}

// The variables the rig reads, as they were before the test changed them.
const char *const RIG_VARIABLES[] = {"TARNWICK_TEST_WRAPPER", "TARNWICK_TEST_TARNWICK", "TARNWICK_TEST_UDPSINK"};

class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *v : RIG_VARIABLES)
            if (const char *value = std::getenv(v))
                saved.emplace_back(v, value);
        char templ[] = "/tmp/rig-launcher-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        scratch.path = templ;
    }
    void TearDown() override
    {
        for (const char *v : RIG_VARIABLES)
            unsetenv(v);
        for (const auto &[name, value] : saved)
            setenv(name.c_str(), value.c_str(), 1);
    }

    std::vector<std::pair<std::string, std::string>> saved;
    run_dir scratch;
};

} // namespace

TEST_F(Launcher, ProgramSeesTheArgv0AskedFor)
{
    struct {
        const char *name;
        std::string wrapper;
    } cases[] = {
        {"a launcher without {argv0}: the program is placed at the path", write_launcher(scratch.path, false)},
        {"a launcher given {argv0}", write_launcher(scratch.path, true) + " {argv0}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setenv("TARNWICK_TEST_WRAPPER", c.wrapper.c_str(), 1);
        run_result r = run_program({.args = {"rxpk"}, .argv0 = PROG, .config = lorawan_config(1700)});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, "launched\n");
        EXPECT_EQ(r.out,
                  std::string("Usage: ") + PROG + " rxpk rssi size [key=value...] | stat | pull | check | --version\n");
        EXPECT_EQ(r.argv0, PROG);
    }
}

TEST_F(Launcher, OnlyTheBuiltProgramsRunUnderIt)
{
    setenv("TARNWICK_TEST_WRAPPER", write_launcher(scratch.path, false).c_str(), 1);
    run_result bare = run_program({.program = "/bin/true"});
    EXPECT_EQ(bare.exit_status, 0);
    EXPECT_EQ(bare.err, "");
    run_result opted_out = run_program({.args = {"rxpk"}, .config = lorawan_config(1700), .allow_wrapper = false});
    EXPECT_EQ(opted_out.err, "");
    EXPECT_EQ(opted_out.out, std::string("Usage: ") + tarnwick_program() +
                                 " rxpk rssi size [key=value...] | stat | pull | check | --version\n");
}

TEST_F(Launcher, RunsTheProgramsTheEnvironmentNames)
{
    std::string tarnwick = write_stand_in(scratch.path, "tarnwick");
    std::string udpsink = write_stand_in(scratch.path, "udpsink");
    setenv("TARNWICK_TEST_TARNWICK", tarnwick.c_str(), 1);
    setenv("TARNWICK_TEST_UDPSINK", udpsink.c_str(), 1);
    setenv("TARNWICK_TEST_WRAPPER", write_launcher(scratch.path, false).c_str(), 1);
    EXPECT_EQ(tarnwick_program(), tarnwick);
    EXPECT_EQ(udpsink_program(), udpsink);

    run_result r = run_program({.args = {"rxpk", "-57", "2"}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "tarnwick rxpk -57 2\n");
    EXPECT_EQ(r.err, "launched\n");

    live_program sink;
    ASSERT_TRUE(sink.start(udpsink_program(), {"9930"}));
    EXPECT_EQ(sink.next_line(scaled(std::chrono::milliseconds(3000))), "udpsink 9930");
    EXPECT_EQ(sink.wait_exit(scaled(std::chrono::milliseconds(3000))), std::optional<int>(0));
    EXPECT_EQ(sink.rest_of_errors(std::chrono::milliseconds(1000)), "launched\n");
}

TEST_F(Launcher, ProgramsOfTheEnvironmentMustBeAbsolutePaths)
{
    setenv("TARNWICK_TEST_TARNWICK", "build/forwarder/tarnwick", 1);
    EXPECT_NONFATAL_FAILURE((void)tarnwick_program(), "TARNWICK_TEST_TARNWICK must be an absolute path");
    setenv("TARNWICK_TEST_UDPSINK", "udpsink", 1);
    EXPECT_NONFATAL_FAILURE((void)udpsink_program(), "TARNWICK_TEST_UDPSINK must be an absolute path");
}
