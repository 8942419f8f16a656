// SPDX-License-Identifier: ISC
#pragma once
// One lookup in a UCI configuration file, through whichever backend the
// build chose: the router's libuci or the built-in reader of the UCI syntax.
// Both give the same answer on the same file, unless it is too large for the
// built-in reader's table (uci/builtin_reader.h).

#include <cstddef>

enum class cfg_result {
    found,       // a string option of that name exists in a section of that name
    missing,     // the file loaded, but no such string option (a list counts as missing)
    load_failed, // no regular file there, unreadable, or a syntax error anywhere in it
    too_large,   // more sections or longer names than the reader holds (built-in reader only)
};

// Loads the UCI file at `path` (an absolute path), walks its sections in file
// order and looks up `option` in each section whose name is exactly `section`.
// On found: clears all `out_size` bytes of `out` and copies the value into it,
// cut to out_size - 1 bytes and always NUL-terminated. Otherwise `out` is left
// untouched. `option` may point into `out`: it is read before `out` is written.
// out_size must be at least 1.
[[nodiscard]] cfg_result cfg_find_option(const char *path, const char *section, const char *option, char *out,
                                         std::size_t out_size);

// One lookup of a batch: in, the section, the option and the output buffer
// as for cfg_find_option; out, the result.
struct cfg_query {
    const char *section;
    const char *option; // may point into `out`
    char *out;
    std::size_t out_size;
    cfg_result result;
};

// Answers `count` lookups in the file at `path`, each with exactly the result
// and the output that cfg_find_option would give it, from one load of the
// file (libuci: one context, one uci_load; the built-in reader: one reading),
// so that all of them see one state of a file that changes meanwhile. A
// query's option may point into its own output, not into another's.
void cfg_find_options(const char *path, cfg_query *queries, std::size_t count);

// The line of the syntax error that failed the last load (cfg_find_option
// or cfg_find_options), as libuci's parse error message gives it: the line
// breaks read up to the error, which is the error's own line when that line
// ends in one. 0 when the last load did not fail on syntax (or the error
// came before the first line break).
[[nodiscard]] unsigned cfg_syntax_error_line();

// "libuci" or "builtin", for diagnostics and tests.
const char *cfg_backend_name();

// A bound on the time lookups wait for a lock that another process holds on
// the file (both backends take a shared flock, as libuci does, and would
// wait without limit). From cfg_lock_deadline_start on, a timer signal
// interrupts a blocked flock after `ms` milliseconds (at least 1) in all,
// however many lookups there are. From then on no lookup waits for the
// lock: the one under way and every later one read the file without it
// (OpenWrt's uci writes a configuration by renaming a complete file into
// place, so such a reader sees the old file or the new one), until the next
// cfg_lock_deadline_start. The results are those of any other reading.
// cfg_lock_deadline_start unblocks SIGALRM (a mask that survived exec
// would keep the signal out) and takes it over until
// cfg_lock_deadline_stop, which sets it back to its default action.
void cfg_lock_deadline_start(unsigned ms);
void cfg_lock_deadline_stop();
// True once the time ran out.
[[nodiscard]] bool cfg_lock_wait_expired();
// True when a lookup since cfg_lock_deadline_start read the file without
// the lock (a lookup that got the lock before the time ran out did not).
[[nodiscard]] bool cfg_read_without_lock();
// For the backends: a lookup reads the file without the lock.
void cfg_note_read_without_lock();
