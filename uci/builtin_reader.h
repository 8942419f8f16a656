// SPDX-License-Identifier: ISC
#pragma once
// The project's own reader of UCI configuration files. On every file that
// fits its table (below) it answers a lookup exactly as libuci does when it
// loads a file by its absolute path: same value, same "missing", same load
// failure. What libuci does, byte by byte, is written down in
// tests/uci/conformance/NOTES.md; the corpus beside it holds libuci's own
// answers, and the reader must give every one of them. No heap allocation;
// the table is static (9,984 bytes of .bss), and a lookup needs under
// 3.5 KiB of stack on x86_64 for a batch, under 2 KiB for one.
//
// Structure: a line reader that replays libuci's fgets loop over a byte
// source (file descriptor or memory block; a 32-byte line buffer doubling as
// it goes, so NUL bytes cut lines where libuci cuts them); a tokenizer that
// follows libuci's parser step by step; and a small model of the package
// (the table of section names and types, anonymous sections' generated
// names, the looked-up options).
//
// The table holds CFG_BUILTIN_MAX_SECTIONS sections and
// CFG_BUILTIN_ARENA_BYTES of their names and types, kept whole and
// compared byte by byte. A file that needs more is too large: the section
// that does not fit, or a config command whose type and name do not fit in
// the room left, ends the reading at once with cfg_result::too_large,
// whatever follows. Every file within the table gets libuci's answer; a file
// beyond it gets too_large even where libuci would have failed the load on a
// later line (a syntax error, a section of another type), since telling
// those apart would mean reading on without the table. Either way the file
// is not used, and the reader never reads past the point where it knows.
//
// uci/builtin_internal.h maps the reader's files.

#include <cstddef>

#include "uci/uci_reader.h"

// Bytes of a looked-up value held while parsing. Longer values are still
// read in full; a caller with a larger slot gets them through a second pass.
inline constexpr std::size_t CFG_BUILTIN_VALUE_KEEP = 64;
// Bytes of an option name kept for a batch's comparisons; a batch looks up
// longer section and option names one by one.
inline constexpr std::size_t CFG_BUILTIN_TOKEN_KEEP = 128;
// Sections, and bytes of their names and types, the table holds.
inline constexpr std::size_t CFG_BUILTIN_MAX_SECTIONS = 128;
inline constexpr std::size_t CFG_BUILTIN_ARENA_BYTES = 8192;
// libuci grows its line buffer by doubling and fails the load when that
// allocation fails; the built-in reader fails where the buffer would pass
// this size (only files with enormous lines, or very many NUL-joined lines,
// get there).
inline constexpr unsigned long long CFG_BUILTIN_LINE_BUFFER_LIMIT = 1ull << 32;

// Knobs for tests and fuzzing, and what the reader did. Zero capacities mean
// the table's own; smaller ones make small files too large.
struct cfg_builtin_tuning {
    std::size_t max_sections;
    std::size_t arena_bytes;
    // Filled in by the reader:
    unsigned passes; // passes over the input
};

// The lookup of cfg_find_option over an in-memory file (no path checks).
// Same contract for `out` as cfg_find_option.
[[nodiscard]] cfg_result cfg_builtin_find_bytes(const unsigned char *data, std::size_t size, const char *section,
                                                const char *option, char *out, std::size_t out_size,
                                                cfg_builtin_tuning *tuning = nullptr);

// The lookup of cfg_find_option on the file at `path`, with libuci's checks:
// the last path component must be a valid package name (bytes 33 to 126,
// non-empty), the path a regular file; the file is read under a shared
// flock, or without it once the time of cfg_lock_deadline_start is out
// (uci/uci_reader.h). Only paths starting with "/" or "./" are read;
// libuci resolves other names against its configuration folders and delta
// files, which this reader does not emulate: they give load_failed.
[[nodiscard]] cfg_result cfg_builtin_find_path(const char *path, const char *section, const char *option, char *out,
                                               std::size_t out_size, cfg_builtin_tuning *tuning = nullptr);

// Lookups answered together from one pass over the input (a run makes
// twenty-three). Beyond these, queries are answered one by one, each with a
// pass of its own.
inline constexpr std::size_t CFG_BUILTIN_BATCH_MAX = 24;

// Several lookups of the file at `path` (see cfg_find_options): the same
// checks, made once, and for each query the result and output that
// cfg_builtin_find_path gives it. One pass answers them all (a value longer
// than CFG_BUILTIN_VALUE_KEEP for a larger slot is read again). Queries it
// cannot settle are looked up alone on the same open file: one naming a
// section in the form of a generated name (cfgNNHHHH), a section or option
// name longer than CFG_BUILTIN_TOKEN_KEEP, and the queries after the first
// CFG_BUILTIN_BATCH_MAX. Once a pass finds that the file fails to load or is
// too large, every later query gets that answer without reading it again.
// No output is written before the pass is over, and a query's section and
// option are read before its own output is written; they must not lie in
// another query's output. `tuning` applies to every pass and sums them up.
void cfg_builtin_find_path_many(const char *path, cfg_query *queries, std::size_t count,
                                cfg_builtin_tuning *tuning = nullptr);

// The same over an in-memory file (no path checks).
void cfg_builtin_find_bytes_many(const unsigned char *data, std::size_t size, cfg_query *queries, std::size_t count,
                                 cfg_builtin_tuning *tuning = nullptr);

// The line of the syntax error that failed the last lookup or batch (any
// entry point above), numbered as libuci's parse error message numbers it:
// the line breaks read up to the error, so the error's own line when that
// line ends in one. 0 when the last one did not fail on syntax.
[[nodiscard]] unsigned cfg_builtin_syntax_error_line();
