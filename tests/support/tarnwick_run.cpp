// SPDX-License-Identifier: ISC
// Runs a built program in a private per-run directory with the syslog sink
// and the server stub served while it runs; every wait bounded.

#include "tests/support/tarnwick_run.h"

#include "tests/support/gateway_values.h"
#include "tests/support/private_paths.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

using namespace std::chrono_literals;

// How long standard output and error may stay open after the child has
// exited (a descendant could hold them).
static constexpr auto PIPE_GRACE = 1000ms;
// The file that takes up the room of a small /var/iot (iot_free_bytes).
static constexpr const char *SMALL_IOT_FILLER = ".fill";

// nftw callback for the first teardown walk: it gives each directory, whether readable or not,
// mode 0700 so the later depth-first walk can list and remove its entries. It returns 0 so the
// walk always goes on.
static int open_dir_tree(const char *path, const struct stat *, int type, FTW *)
{
    if (type == FTW_D || type == FTW_DNR)
        chmod(path, 0700); // overlay leaves a mode-0 work directory behind
    return 0;
}

// Callback for the second, depth-first walk. Each entry is removed and any failure is ignored, so
// one entry that will not go does not stop the rest of the tree.
static int remove_entry(const char *path, const struct stat *, int, FTW *)
{
    remove(path);
    return 0;
}

// Mounts are detached first, lazily with MNT_DETACH, so the removal walk sees the directories
// under them rather than the mounted file systems (the small /var/iot tmpfs).
run_dir::~run_dir()
{
    for (const std::string &m : mounts)
        umount2(m.c_str(), MNT_DETACH);
    // Removal is skipped when the run asked to keep its directory, when TARNWICK_KEEP_RUN_DIRS is
    // set to any value (even an empty one), or when no path was recorded.
    if (keep || std::getenv("TARNWICK_KEEP_RUN_DIRS") || path.empty())
        return;
    // The first walk goes top-down and opens every directory; the second (FTW_DEPTH) visits
    // children before their parent, so each directory is already empty when its turn comes.
    // FTW_PHYS keeps both walks from following symbolic links out of the tree. 16 bounds the
    // descriptors nftw holds open.
    nftw(path.c_str(), open_dir_tree, 16, FTW_PHYS);
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// File-scope because an nftw callback takes no user argument; give_tree sets both right before its
// walk, so two walks must not overlap.
static uid_t tree_uid;
static gid_t tree_gid;

// lchown changes a symbolic link itself, not its target. A failure is recorded as a test failure
// but the walk still visits the remaining entries.
static int chown_entry(const char *path, const struct stat *, int, FTW *)
{
    if (lchown(path, tree_uid, tree_gid) != 0)
        ADD_FAILURE() << "chown " << path << ": " << std::strerror(errno);
    return 0;
}

// Hands the whole per-run tree to the run's user, so a program running as that user can write
// where the test laid out files.
static void give_tree(const std::string &dir, uid_t uid, gid_t gid)
{
    tree_uid = uid;
    tree_gid = gid;
    nftw(dir.c_str(), chown_entry, 16, FTW_PHYS);
}

static std::string temp_base()
{
    // Overlay options forbid ',' and ':'; its layers must not lie under the
    // overlaid trees.
    const char *tmp = std::getenv("TMPDIR");
    // TMPDIR is taken only when it is an absolute path. For example TMPDIR=/var/tmp, or a path
    // holding ':', falls back to /tmp.
    std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
    if (base.find_first_of(",:") != std::string::npos || base.starts_with("/etc") || base.starts_with("/var") ||
        base.starts_with("/dev"))
        base = "/tmp";
    return base;
}

static bool write_file(const std::string &path, const std::string &content)
{
    // The stream is checked after close(), so a write that fails only when the buffer is flushed
    // still counts as a failure and is reported.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    f.close();
    if (!f)
        ADD_FAILURE() << "cannot write " << path;
    return static_cast<bool>(f);
}

static bool make_dir(const std::string &path)
{
    // An existing path counts as made, so callers may ask for the same directory more than once.
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
    return false;
}

static bool lay_out(const run_options &opt, const std::string &dir)
{
    // The && chain stops at the first directory that cannot be made.
    bool ok =
        make_dir(dir + "/etc") && make_dir(dir + "/etc/config") && make_dir(dir + "/var") && make_dir(dir + "/dev");
    if (!ok)
        return false;
    std::string lorawan = dir + "/etc/config/lorawan";
    // A directory in place of the config file takes precedence over config text. With neither, no
    // lorawan file exists at all.
    if (opt.config_is_directory)
        ok = make_dir(lorawan);
    else if (opt.config)
        ok = write_file(lorawan, *opt.config);
    // data and dldata are written only inside var/iot, so they are ignored when no /var/iot is
    // laid out.
    if (opt.create_iot_dir) {
        ok = ok && make_dir(dir + "/var/iot");
        if (ok && opt.data)
            ok = write_file(dir + "/var/iot/data", *opt.data);
        if (ok && opt.dldata)
            ok = write_file(dir + "/var/iot/dldata", *opt.dldata);
    }
    return ok;
}

// Reads what is there now; false once the pipe is at its end.
static bool read_some(int fd, std::string &into)
{
    // At most 1024 reads of 4096 bytes (4 MiB) per call, so a child that writes without pause
    // cannot hold the serve loop away from its other children, the sink and the stub.
    char buf[4096];
    for (int i = 0; i < 1024; ++i) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // EAGAIN (the descriptor is non-blocking and nothing is there now) and EINTR leave the
        // pipe open. End of file (0) or any other error closes it for the caller.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        return false;
    }
    return true;
}

// The errno reaches the parent through the status pipe, where finish_child reads it. _exit skips
// the atexit handlers and destructors of the forked copy of the test process.
[[noreturn]] static void child_fail(int status_fd, int error)
{
    ssize_t ignored = write(status_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

namespace {

// What a child executes: the file, its argv, and where the program must
// appear inside the private namespace (empty: nowhere else).
struct launch_plan {
    std::string file;
    // When set, the child uses execvp, so a launcher named without a slash is looked up in PATH.
    bool search_path = false; // the launcher is found through PATH
    std::vector<std::string> argv;
    // An absolute path inside the private namespace where the program copy must appear, used when
    // the launcher cannot be handed argv[0] any other way.
    std::string place_at;
    std::chrono::milliseconds deadline{0}; // stretched by time_scale() under a launcher
};

// One started program and the state of its pipes.
struct child_run {
    const run_options *opt = nullptr;
    std::string program; // the file run: opt->program, or its copy for a run as another user
    launch_plan plan;
    run_result r;
    // -1 until start_child sets them; out_fd stays -1 when standard output is closed at start
    // (output_reader::gone).
    int out_fd = -1, err_fd = -1, status_fd = -1, pidfd = -1;
    // out_open and err_open go false at end of file, at the deadline, or once PIPE_GRACE has
    // passed. reaped goes true once wait4 has collected the child.
    bool out_open = true, err_open = true, reaped = false;
    bool killed = false; // by kill_after
    int wstatus = 0;
    // Stamped when the child is reaped; PIPE_GRACE is counted from it.
    std::optional<std::chrono::steady_clock::time_point> exited_at;
    // Absolute: r.start plus plan.deadline, which is already scaled under a launcher.
    std::chrono::steady_clock::time_point deadline;
};

} // namespace

// Unset, unparsable (atof gives 0) or below 1 all give 1, so scaling only ever stretches: "2.5"
// gives 2.5, "0.5" gives 1.
double time_scale()
{
    const char *env = std::getenv("TARNWICK_TEST_TIME_SCALE");
    double scale = env ? std::atof(env) : 1.0;
    return scale >= 1.0 ? scale : 1.0;
}

// Words are split on whitespace with no quoting, so a word cannot contain a space. An unset or
// blank variable means no launcher.
std::vector<std::string> launcher_words()
{
    std::vector<std::string> words;
    const char *env = std::getenv("TARNWICK_TEST_WRAPPER");
    std::istringstream in(env ? env : "");
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// The path in `variable`, or `built` (this build's program) when it is unset
// or empty.
static std::string program_under_test(const char *variable, const char *built)
{
    const char *env = std::getenv(variable);
    if (!env || !*env)
        return built;
    // A relative path is reported but still returned, so the run goes ahead with it.
    if (*env != '/')
        ADD_FAILURE() << variable << " must be an absolute path, not '" << env << "'";
    return env;
}

std::string tarnwick_program()
{
    return program_under_test("TARNWICK_TEST_TARNWICK", TARNWICK_BIN);
}

std::string udpsink_program()
{
    return program_under_test("TARNWICK_TEST_UDPSINK", UDPSINK_BIN);
}

// Compared against the paths in effect at the time of the call. Only such programs may be wrapped
// in the launcher.
bool is_built_program(const std::string &path)
{
    return path == tarnwick_program() || path == udpsink_program();
}

// `program` is the file to run: opt.program or its copy.
static bool plan_launch(const run_options &opt, const std::string &program, launch_plan &plan)
{
    // argv[0] defaults to the file actually run, which for a run as another user is its copy.
    std::string argv0 = opt.argv0.value_or(program);
    // Judged on opt.program rather than the copy, so a run as another user is still wrapped.
    bool built = is_built_program(opt.program);
    std::vector<std::string> wrapper = opt.allow_wrapper && built ? launcher_words() : std::vector<std::string>{};
    plan = {};
    // Only a launched run gets the stretched deadline.
    plan.deadline = wrapper.empty() ? opt.deadline : scaled(opt.deadline);
    if (wrapper.empty()) {
        plan.file = program;
        plan.argv.push_back(argv0);
    } else {
        // With {argv0} among its words the launcher is told argv[0] directly. Otherwise it passes
        // on the path it starts, so that path has to be argv[0]. For example, the words "launch
        // -q" with argv0 "/usr/sbin/tarnwick" give place_at "/usr/sbin/tarnwick" and argv launch,
        // -q, /usr/sbin/tarnwick, then the args.
        bool sets_argv0 = std::find(wrapper.begin(), wrapper.end(), "{argv0}") != wrapper.end();
        std::string target = program;
        if (!sets_argv0 && argv0 != program) {
            // The launcher passes on the path it starts: make that path the
            // argv[0] asked for.
            if (argv0.empty() || argv0[0] != '/') {
                // A relative argv[0] names no place in the namespace where the program could be
                // put.
                ADD_FAILURE() << "TARNWICK_TEST_WRAPPER has no {argv0} and cannot give the program the "
                                 "relative argv[0] '"
                              << argv0 << "'";
                return false;
            }
            plan.place_at = argv0;
            target = argv0;
        }
        plan.file = wrapper[0];
        plan.search_path = true;
        for (std::string &w : wrapper)
            plan.argv.push_back(w == "{argv0}" ? argv0 : w);
        // The program comes last among the launcher's words, and the run's own arguments follow
        // it.
        plan.argv.push_back(target);
    }
    for (const std::string &a : opt.args)
        plan.argv.push_back(a);
    return true;
}

// Runs only in the forked child. The order is standard descriptors, change of user, death signal,
// parent check, signal mask, private paths, then exec; every failure before exec goes out through
// child_fail.
[[noreturn]] static void run_child(const child_run &c, const std::string &dir, pid_t parent, int out_fd, int err_fd,
                                   int status_fd)
{
    const run_options &opt = *c.opt;
    const launch_plan &plan = c.plan;
    // Input comes from /dev/null. dup2 leaves descriptors 0 to 2 without close-on-exec, so they
    // survive exec while the O_CLOEXEC originals close.
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
        child_fail(status_fd, errno);
    if (opt.as_user) {
        auto [uid, gid] = *opt.as_user;
        // Groups are set before the user ID, since once the user ID is dropped the process may no
        // longer change its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            child_fail(status_fd, errno);
        // As a user who logged in: the change of user made the process
        // non-dumpable, which leaves /proc/self (the id maps) to root.
        prctl(PR_SET_DUMPABLE, 1);
    }
    // Never outlive the test, whatever happens to it (set after the change
    // of user, which clears it).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal will ever come, so the child
    // leaves at once.
    if (getppid() != parent)
        _exit(127);
    // The mask survives exec, so the program starts with exactly blocked_signals blocked and every
    // other signal unblocked.
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : opt.blocked_signals)
        sigaddset(&mask, s);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    private_paths_options paths;
    paths.private_net = opt.private_net;
    paths.iot_read_only = opt.iot_read_only;
    // Only a launcher without {argv0} needs the program placed at argv[0]'s path.
    if (!plan.place_at.empty()) {
        paths.program = c.program.c_str();
        paths.program_at = plan.place_at.c_str();
    }
    // When enter_private_paths fails without setting errno, EPERM is sent instead, so the parent
    // still receives an error that names a cause.
    if (enter_private_paths(dir.c_str(), paths) != 0)
        child_fail(status_fd, errno ? errno : EPERM);

    // The strings are copied because execv takes char *, not const char *.
    std::vector<std::string> args = plan.argv;
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program starts with standard input, output and error only, as it
    // would from the radio side: nothing the test runner holds leaks in.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Only descriptors 0 to 2 are honoured here, so a test can start the program with one of its
    // standard streams absent.
    for (int fd : opt.closed_descriptors)
        if (fd >= 0 && fd <= 2)
            close(fd);
    if (plan.search_path)
        execvp(plan.file.c_str(), argv.data());
    else
        execv(plan.file.c_str(), argv.data());
    // exec only returns on failure. The message goes to the stderr pipe and the errno to the
    // status pipe.
    int error = errno;
    dprintf(2, "exec %s: %s\n", plan.file.c_str(), std::strerror(error));
    child_fail(status_fd, error);
}

static bool start_child(child_run &c, const std::string &dir)
{
    // All three pipes are O_CLOEXEC. At exec only the child's dup2 copies survive, and the status
    // pipe's write end closes, so end of file with no bytes on it means the program started.
    if (!plan_launch(*c.opt, c.program, c.plan))
        return false;
    c.r.argv0 = c.opt->argv0.value_or(c.program);
    int out_pipe[2], err_pipe[2], status_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(status_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    pid_t parent = getpid();
    // The start time is taken before fork, so the deadline and kill_after count from a moment
    // before the child exists.
    c.r.start = std::chrono::steady_clock::now();
    c.deadline = c.r.start + c.plan.deadline;
    pid_t pid = fork();
    if (pid == 0)
        run_child(c, dir, parent, out_pipe[1], err_pipe[1], status_pipe[1]);
    // The write ends are closed here so the read ends reach end of file once the child and any
    // descendants holding copies have closed theirs.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(status_pipe[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(status_pipe[0]);
        return false;
    }
    c.r.pid = pid;
    c.out_fd = out_pipe[0];
    c.err_fd = err_pipe[0];
    c.status_fd = status_pipe[0];
    // Non-blocking, so read_some returns on an empty pipe instead of stalling the serve loop.
    fcntl(c.out_fd, F_SETFL, O_NONBLOCK);
    fcntl(c.err_fd, F_SETFL, O_NONBLOCK);
    // With the read end closed, the program writes its standard output into a pipe with no reader.
    if (c.opt->stdout_reader == output_reader::gone) {
        close(c.out_fd);
        c.out_fd = -1;
        c.out_open = false;
    }
    // A pidfd becomes readable when the child exits, which wakes poll. If pidfd_open fails it
    // stays -1 and the serve loop polls at most every 10 ms instead.
    c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return true;
}

static void note_exit(child_run &c, const rusage &ru)
{
    c.reaped = true;
    c.exited_at = std::chrono::steady_clock::now();
    auto seconds = [](const timeval &t) { return std::chrono::duration<double>(t.tv_sec + t.tv_usec / 1e6); };
    // CPU time is the user plus system time from wait4's rusage; for example 0.2 s user and 0.05 s
    // system give 0.25 s.
    c.r.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

bool has_error_report(const std::string &err)
{
    // Compiled once. It matches sanitizer headers, undefined-behaviour "runtime error: " lines,
    // and summaries with a nonzero first digit: "ERROR SUMMARY: 10 errors" matches, while "ERROR
    // SUMMARY: 0 errors" does not.
    static const std::regex report(
        R"(ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error: |ERROR SUMMARY: [1-9])");
    return std::regex_search(err, report);
}

static void check_for_reports(const run_result &r)
{
    if (has_error_report(r.err))
        ADD_FAILURE() << "pid " << r.pid << " reported a memory or undefined-behaviour error:\n" << r.err;
}

// Serves the children, the syslog sink and the stub until every child has
// ended and its pipes are at their end (or PIPE_GRACE after its exit), each
// child killed at its own deadline: bounded in time.
static void serve_children(std::vector<child_run> &kids, const std::string &dir, syslog_sink &sink, server_stub *stub,
                           const std::function<void(const std::string &)> &watch, std::chrono::microseconds watch_every)
{
    // A child is finished only when it is reaped and both of its pipes are closed.
    auto done = [](const child_run &c) { return c.reaped && !c.out_open && !c.err_open; };
    // Standard output read now: not while the program runs when its reader
    // comes only after the exit.
    auto reading_out = [](const child_run &c) {
        return c.out_open && (c.reaped || c.opt->stdout_reader != output_reader::after_exit);
    };
    // Starts at now, so the first pass with something running calls watch.
    auto next_watch = std::chrono::steady_clock::now();
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        bool any_running = false, all_done = true;
        for (child_run &c : kids) {
            if (c.r.pid < 0 || done(c))
                continue;
            // kill_after sends kill_signal once and does not reap, so the program may handle the
            // signal and exit by itself before its deadline.
            if (!c.reaped && !c.killed && c.opt->kill_after && now >= c.r.start + *c.opt->kill_after) {
                kill(c.r.pid, c.opt->kill_signal);
                c.killed = true;
            }
            // At the deadline the child gets SIGKILL and is reaped at once with a blocking wait4,
            // which returns promptly after SIGKILL.
            if (!c.reaped && now >= c.deadline) {
                kill(c.r.pid, SIGKILL);
                rusage ru{};
                wait4(c.r.pid, &c.wstatus, 0, &ru);
                note_exit(c, ru);
                c.r.timed_out = true;
                c.out_open = c.err_open = false; // what is left is read below
                continue;
            }
            // A descendant may keep the pipes open after the child's exit; after PIPE_GRACE they
            // are given up so the loop ends.
            if (c.reaped && now >= *c.exited_at + PIPE_GRACE) {
                c.out_open = c.err_open = false;
                continue;
            }
            // Reached only by children still in progress, so all_done stays true only when every
            // child is finished.
            all_done = false;
            any_running = any_running || !c.reaped;
        }
        if (all_done)
            break;

        std::vector<pollfd> fds;
        // Starts an hour ahead and is pulled in by each deadline, grace end, kill_after moment,
        // due stub reply and watch time.
        auto wake = now + std::chrono::hours(1);
        bool no_pidfd = false;
        for (child_run &c : kids) {
            if (c.r.pid < 0 || done(c))
                continue;
            if (reading_out(c))
                fds.push_back({c.out_fd, POLLIN, 0});
            if (c.err_open)
                fds.push_back({c.err_fd, POLLIN, 0});
            if (!c.reaped && c.pidfd >= 0)
                fds.push_back({c.pidfd, POLLIN, 0});
            no_pidfd = no_pidfd || (!c.reaped && c.pidfd < 0);
            wake = std::min(wake, c.reaped ? *c.exited_at + PIPE_GRACE : c.deadline);
            if (!c.reaped && !c.killed && c.opt->kill_after)
                wake = std::min(wake, c.r.start + *c.opt->kill_after);
        }
        // The sink is always polled, so log lines are drained while the programs run rather than
        // piling up in its socket.
        fds.push_back({sink.fd(), POLLIN, 0});
        if (stub && stub->ok())
            fds.push_back({stub->fd(), POLLIN, 0});
        // Delayed stub replies only shorten the wait while a program runs; once all have exited,
        // the loop does not wait for them.
        if (stub && any_running)
            if (auto due = stub->next_due(); due && *due < wake)
                wake = *due;
        if (watch && any_running)
            wake = std::min(wake, next_watch);
        // Rounding up keeps poll from waking just before the moment and spinning: 0.3 ms left
        // gives 1 ms. A time already past gives 0.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        if (no_pidfd)
            wait = std::min<long long>(wait, 10); // no pidfd: look for the exit often
        // The result is not checked: after the wait every source is tried anyway, and all reads
        // are non-blocking.
        poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));

        for (child_run &c : kids) {
            if (c.r.pid < 0 || done(c))
                continue;
            if (reading_out(c))
                c.out_open = read_some(c.out_fd, c.r.out);
            if (c.err_open)
                c.err_open = read_some(c.err_fd, c.r.err);
        }
        sink.drain();
        if (stub && any_running)
            stub->service();
        // A readable pidfd only wakes poll; the child is collected here with WNOHANG, which also
        // catches exits when there is no pidfd.
        for (child_run &c : kids) {
            if (c.r.pid < 0 || c.reaped)
                continue;
            rusage ru{};
            if (wait4(c.r.pid, &c.wstatus, WNOHANG, &ru) == c.r.pid)
                note_exit(c, ru);
        }
        // next_watch is measured after watch returns, so a slow watch is not called again straight
        // away.
        if (watch && any_running && std::chrono::steady_clock::now() >= next_watch) {
            watch(dir);
            next_watch = std::chrono::steady_clock::now() + watch_every;
        }
    }
}

// Collects what is left of a child's output and its status, and reports a
// failed start or a passed deadline.
static void finish_child(child_run &c)
{
    run_result &r = c.r;
    if (r.pid < 0)
        return;
    // If the child was never stamped as exited, now is used, so wall time is always defined.
    if (!c.exited_at)
        c.exited_at = std::chrono::steady_clock::now();
    r.wall = *c.exited_at - r.start;
    if (c.pidfd >= 0)
        close(c.pidfd);
    // out_fd is -1 when standard output was closed at start.
    if (c.out_fd >= 0) {
        read_some(c.out_fd, r.out);
        close(c.out_fd);
    }
    read_some(c.err_fd, r.err);
    close(c.err_fd);
    int child_error = 0;
    // A full int means the child reported an error before or at exec. End of file means exec
    // closed the pipe, so the program started. The child is already reaped, so this read does not
    // block.
    r.started = read(c.status_fd, &child_error, sizeof child_error) != sizeof child_error;
    close(c.status_fd);

    // A child killed at its deadline ends by a signal. If it exited just as it timed out,
    // exit_status is kept but exited stays false.
    if (WIFEXITED(c.wstatus)) {
        r.exited = !r.timed_out;
        r.exit_status = WEXITSTATUS(c.wstatus);
    } else if (WIFSIGNALED(c.wstatus)) {
        r.signal = WTERMSIG(c.wstatus);
    }
    const run_options &opt = *c.opt;
    if (!r.started)
        ADD_FAILURE() << "could not start " << opt.program << " in " << r.dir << ": " << std::strerror(child_error)
                      << "\n"
                      << r.err;
    // Runs that are expected to hang leave deadline_is_failure off and check timed_out themselves.
    if (r.timed_out && opt.deadline_is_failure)
        ADD_FAILURE() << opt.program << " still ran after " << c.plan.deadline.count() << " ms; killed (pid " << r.pid
                      << ")\nstdout:\n"
                      << r.out << "\nstderr:\n"
                      << r.err << "\nlog:\n"
                      << r.log_text();
    check_for_reports(r);
}

// The test process's own mount namespace, entered once: the small /var/iot
// file systems are mounted there, seen by the runs (forked from it) and by
// the test, never by the host.
static bool own_mount_namespace()
{
    // The namespace is entered at most once per test process; later calls return true.
    static bool entered = false;
    if (entered)
        return true;
    if (geteuid() != 0) {
        ADD_FAILURE() << "a small /var/iot needs root";
        return false;
    }
    // Making / recursively private keeps mounts made afterwards from propagating back to the
    // host's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ADD_FAILURE() << "own mount namespace: " << std::strerror(errno);
        return false;
    }
    entered = true;
    return true;
}

static bool copy_file(const std::string &from, const std::string &to)
{
    // A file that cannot be opened leaves the stream failed, so the copy returns false before
    // anything is written.
    std::ifstream in(from, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return in && write_file(to, content.str());
}

// Puts a tmpfs on DIR/var/iot holding the files laid out there, then fills
// it up to `free_bytes` (whole pages) with DIR/var/iot/.fill (SMALL_IOT_FILLER).
static bool make_small_iot(const std::string &dir, std::size_t free_bytes, run_dir &owner)
{
    // The steps are: move what was laid out in var/iot aside, mount a 64 KiB tmpfs there, copy the
    // regular files back with their modes, fill the rest with zeros, then truncate the filler to
    // leave the asked room. For example, if the filler took 57344 bytes and free_bytes is 10000,
    // 8192 bytes are given back and the filler is truncated to 49152. When free_bytes exceeds the
    // filler, the filler is left empty.
    static constexpr std::size_t PAGE = 4096;
    static constexpr std::size_t IOT_BYTES = 64 * 1024;
    if (!own_mount_namespace())
        return false;
    std::string iot = dir + "/var/iot";
    std::string aside = dir + "/.iot-laid";
    if (rename(iot.c_str(), aside.c_str()) != 0 || !make_dir(iot)) {
        ADD_FAILURE() << "move " << iot << " aside: " << std::strerror(errno);
        return false;
    }
    std::string size = "size=" + std::to_string(IOT_BYTES) + ",mode=0755";
    if (mount("tmpfs", iot.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
        ADD_FAILURE() << "tmpfs on " << iot << ": " << std::strerror(errno);
        return false;
    }
    // Recorded so the run_dir destructor detaches the tmpfs before removing the tree.
    owner.mounts.push_back(iot);

    bool ok = true;
    if (DIR *d = opendir(aside.c_str())) {
        while (const dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st;
            std::string from = aside + "/" + name;
            if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                ADD_FAILURE() << "a small /var/iot takes regular files only: " << name;
                ok = false;
                continue;
            }
            // ok accumulates across files. Each source is removed whether or not its copy worked,
            // so the aside directory can be removed afterwards.
            ok = copy_file(from, iot + "/" + name) && chmod((iot + "/" + name).c_str(), st.st_mode & 07777) == 0 && ok;
            remove(from.c_str());
        }
        closedir(d);
    }
    rmdir(aside.c_str());

    int fd = open((iot + "/" + SMALL_IOT_FILLER).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "fill " << iot << ": " << std::strerror(errno);
        return false;
    }
    static const char zeros[PAGE] = {};
    std::size_t filled = 0;
    // Bounded by the size of the file system.
    for (std::size_t i = 0; i <= IOT_BYTES / PAGE; ++i) {
        ssize_t n = write(fd, zeros, sizeof zeros);
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    // Whole pages only, so a final partial write does not count toward the room given back.
    std::size_t keep = filled / PAGE * PAGE;
    std::size_t give_back = std::min(keep, free_bytes / PAGE * PAGE);
    if (ftruncate(fd, static_cast<off_t>(keep - give_back)) != 0)
        ok = false;
    close(fd);
    return ok;
}

// A run as another user runs a copy of its program, DIR/.bin/N/NAME for the
// N-th run: that user can reach it wherever the build lies (a checkout in
// root's own 0700 home or in a mktemp -d folder cannot be entered).
static bool copy_program_in(const std::string &dir, std::size_t n, child_run &c)
{
    // The copy keeps the part of the path after its last '/'. A path with no '/' gives npos + 1 ==
    // 0, so the whole name is kept. The index n keeps the copies of different runs apart even when
    // their names match.
    const std::string &from = c.opt->program;
    std::string bin = dir + "/.bin/" + std::to_string(n);
    if (!make_dir(dir + "/.bin") || !make_dir(bin))
        return false;
    c.program = bin + "/" + from.substr(from.rfind('/') + 1);
    if (!copy_file(from, c.program) || chmod(c.program.c_str(), 0755) != 0) {
        ADD_FAILURE() << "copy " << from << " to " << c.program
                      << " for a run as another user: " << std::strerror(errno);
        return false;
    }
    return true;
}

// Lays out the per-run directory for the runs (from the first one's options),
// puts the copies of the programs run as another user in it, and opens its
// syslog sink; false after a reported failure.
static bool prepare_dir(std::vector<child_run> &kids, run_group &g, std::optional<syslog_sink> &sink)
{
    // Only the first run's options lay out the shared directory.
    const run_options &opt = *kids[0].opt;
    std::string templ = temp_base() + "/tarnwick-run-XXXXXX";
    if (!mkdtemp(templ.data())) {
        ADD_FAILURE() << "mkdtemp " << templ << ": " << std::strerror(errno);
        return false;
    }
    g.dir = templ;
    // The owner is created right after mkdtemp, so the directory is removed even when a later step
    // fails.
    g.dir_owner = std::make_shared<run_dir>();
    g.dir_owner->path = g.dir;
    g.dir_owner->keep = opt.keep_dir;
    if (!lay_out(opt, g.dir))
        return false;
    // The sink is bound before prepare runs, so the socket already exists in the tree prepare
    // sees.
    sink.emplace(g.dir + "/dev/log");
    if (!sink->ok()) {
        ADD_FAILURE() << "syslog sink at " << g.dir << "/dev/log failed";
        return false;
    }
    if (opt.prepare)
        opt.prepare(g.dir);
    // After prepare, so files prepare wrote under var/iot are moved onto the small tmpfs too.
    if (opt.iot_free_bytes && !make_small_iot(g.dir, *opt.iot_free_bytes, *g.dir_owner))
        return false;
    for (std::size_t n = 0; n < kids.size(); ++n)
        if (kids[n].opt->as_user && !copy_program_in(g.dir, n, kids[n]))
            return false;
    // The tree goes to the first run's user after every file exists; root_owned entries are taken
    // back below, so they override this.
    if (opt.as_user)
        give_tree(g.dir, opt.as_user->first, opt.as_user->second);
    for (const auto &[relative, mode] : opt.root_owned) {
        std::string path = g.dir + "/" + relative;
        if (lchown(path.c_str(), 0, 0) != 0 || chmod(path.c_str(), mode) != 0) {
            ADD_FAILURE() << "root_owned " << path << ": " << std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Every run shares one directory, one syslog sink and the stub. The result keeps one entry per
// run, in order, even when preparation or a start fails.
run_group run_together(const std::vector<run_options> &runs, server_stub *stub,
                       const std::function<void(const std::string &dir)> &watch, std::chrono::microseconds watch_every)
{
    run_group g;
    if (runs.empty())
        return g;
    std::optional<syslog_sink> sink;
    std::vector<child_run> kids(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // kids hold pointers into runs, which outlives them inside this call.
        kids[i].opt = &runs[i];
        kids[i].program = runs[i].program;
    }
    bool ready = prepare_dir(kids, g, sink);
    for (child_run &c : kids) {
        // Every result gets the directory, even an empty one after a failed preparation.
        c.r.dir = g.dir;
        c.r.dir_owner = g.dir_owner;
    }
    if (ready) {
        if (stub)
            (void)stub->take_received(); // earlier runs' datagrams are not ours
        // Starting stops at the first failure; the runs after it are not started.
        for (child_run &c : kids)
            if (!start_child(c, g.dir))
                break;
        serve_children(kids, g.dir, *sink, stub, watch, watch_every);
        // The programs' last datagrams and log lines were queued before they ended.
        sink->drain();
        g.log = sink->lines();
        if (stub) {
            // A last service records datagrams already queued. The replies not yet due are dropped
            // so they cannot reach a later run.
            stub->service();
            stub->cancel_pending();
            g.datagrams = stub->take_received();
        }
        for (child_run &c : kids) {
            // Each run gets the log lines whose process ID is its own; unparsed lines stay only in
            // g.log.
            for (const syslog_line &l : g.log)
                if (l.pid == c.r.pid)
                    c.r.log.push_back(l);
            finish_child(c);
        }
    }
    for (child_run &c : kids)
        g.runs.push_back(std::move(c.r));
    return g;
}

run_result run_program(const run_options &opt, server_stub *stub)
{
    // runs is not empty, so g.runs holds exactly one entry.
    run_group g = run_together({opt}, stub);
    run_result r = std::move(g.runs[0]);
    // A lone run owns every line and datagram, including lines it could not
    // have written with its own process id (unparsed ones, say).
    r.log = std::move(g.log);
    r.datagrams = std::move(g.datagrams);
    return r;
}

std::optional<std::string> run_result::read_file(const std::string &relative) const
{
    // nullopt when the file cannot be opened or reading fails; an empty file gives "".
    std::ifstream f(dir + "/" + relative, std::ios::binary);
    if (!f)
        return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    if (f.bad())
        return std::nullopt;
    return s.str();
}

bool run_result::file_exists(const std::string &relative) const
{
    struct stat st;
    // lstat counts a dangling symbolic link as existing.
    return lstat((dir + "/" + relative).c_str(), &st) == 0;
}

// Names in var/iot, sorted, without the filler and the downlinks queue directory. A missing
// var/iot gives an empty list.
std::vector<std::string> iot_files(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir((dir + "/var/iot").c_str())) {
        while (const dirent *e = readdir(d)) {
            std::string name = e->d_name;
            // The downlink queue's directory has tests of its own.
            bool queue = name == "downlinks" && e->d_type == DT_DIR;
            if (name != "." && name != ".." && name != SMALL_IOT_FILLER && !queue)
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string run_result::log_text() const
{
    std::string text;
    for (const syslog_line &l : log) {
        if (l.parsed)
            text += std::string(priority_name(l.priority)) + ": " + l.message;
        else
            text += "(unparsed) " + l.raw;
        // Every entry ends with exactly one newline, whether or not the message carried one.
        if (text.empty() || text.back() != '\n')
            text += '\n';
    }
    return text;
}

static std::string uci_quote(const std::string &value)
{
    // Each single quote becomes '\'' (close, escaped quote, reopen); for example it's becomes
    // 'it'\''s'.
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string lorawan_config(int port, const config_overrides &overrides)
{
    struct option {
        const char *section;
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<option> options = {
        {"general", "server", "127.0.0.1"},
        {"general", "port", std::to_string(port)},
        {"general", "mail", "gateway@example.net"},
        {"general", "gateway_id", GATEWAY_ID},
        {"general", "lati", "52.1"},
        {"general", "long", "114.057865"},
        {"general", "pfwd_debug", "1"},
        {"radio", "SF", "7"},
        {"radio", "coderate", "5"},
        {"radio", "BW", "125"},
        {"radio", "rx_frequency", "868100000"},
    };
    // Overrides apply in order and match by name alone, whatever the section. A known name gets
    // the new value, and a nullopt value drops it from the output. A radio-only name goes to the
    // end of the radio section, and any other to the end of general, just before the first radio
    // option. A later override of the same new name finds the entry the earlier one added.
    for (const auto &ov : overrides) {
        const std::string &name = ov.first;
        const std::optional<std::string> &value = ov.second;
        auto it = std::find_if(options.begin(), options.end(), [&](const option &o) { return o.name == name; });
        // The transmit options belong to section radio.
        static const std::vector<std::string> RADIO = {"region",       "tx_freq_min",  "tx_freq_max",
                                                       "tx_power_max", "antenna_gain", "dwell_time"};
        if (it != options.end())
            it->value = value;
        else if (std::find(RADIO.begin(), RADIO.end(), name) != RADIO.end()) // at the end of section radio
            options.push_back({"radio", name, value});
        else // at the end of section general
            options.insert(std::find_if(options.begin(), options.end(),
                                        [](const option &o) { return std::string(o.section) == "radio"; }),
                           {"general", name, value});
    }
    std::string text;
    for (const char *section : {"general", "radio"}) {
        text += std::string("config ") + section + " '" + section + "'\n";
        for (const option &o : options)
            if (o.value && std::string(o.section) == section)
                text += "\toption " + o.name + " " + uci_quote(*o.value) + "\n";
        // A blank line separates the two sections.
        if (std::string(section) == "general")
            text += "\n";
    }
    return text;
}

// Each line is also checked to be parsed, of facility user, tagged "tarnwick" and from the run's
// own process ID; a failed check is recorded but the line is still returned.
std::vector<std::string> log_lines(const run_result &r)
{
    std::vector<std::string> lines;
    for (const syslog_line &l : r.log) {
        EXPECT_TRUE(l.parsed) << l.raw;
        EXPECT_EQ(l.facility, LOG_USER) << l.raw;
        EXPECT_EQ(l.ident, "tarnwick") << l.raw;
        EXPECT_EQ(l.pid, r.pid) << l.raw;
        lines.push_back(std::string(priority_name(l.priority)) + ": " + l.message);
    }
    return lines;
}

void resolve_names_locally(const std::string &dir, const std::vector<std::string> &names)
{
    std::string hosts = "127.0.0.1 localhost\n";
    for (const std::string &n : names)
        hosts += "127.0.0.1 " + n + "\n";
    const std::pair<const char *, std::string> files[] = {
        {"/etc/nsswitch.conf", "hosts: files\nservices: files\n"},
        {"/etc/hosts", hosts},
        {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
    };
    for (const auto &[file, text] : files) {
        std::FILE *f = std::fopen((dir + file).c_str(), "w");
        ASSERT_NE(f, nullptr) << dir + file;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

void write_unanswering_dns(const std::string &dir)
{
    const std::pair<const char *, const char *> files[] = {
        {"/etc/nsswitch.conf", "hosts: files dns\nservices: files\n"},
        {"/etc/hosts", "127.0.0.1 localhost\n"},
        {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
    };
    for (const auto &[file, text] : files) {
        std::FILE *f = std::fopen((dir + file).c_str(), "w");
        ASSERT_NE(f, nullptr) << dir + file;
        std::fputs(text, f);
        std::fclose(f);
    }
}

// The child exits at once and is reaped before returning, so the ID names no living child of this
// process, though the system may reuse it later.
pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}
