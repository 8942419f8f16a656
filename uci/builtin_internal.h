// SPDX-License-Identifier: ISC
#pragma once
// The built-in UCI reader's own types, shared by its files and by no one
// else (the public interface is uci/builtin_reader.h).
//
// Where things are:
//   builtin_syntax.cpp   libuci's fgets loop over a file descriptor or a
//                        memory block (the bytes of each line as libuci gets
//                        them, NUL bytes and buffer growth included), the
//                        tokens, and libuci's parser step by step: quotes,
//                        backslashes, ';', comments, commands and their
//                        arguments; one pass over the input
//   builtin_package.cpp  the package model: the section table, merged
//                        sections, anonymous sections' generated names, and
//                        what a config or option command does in each kind
//                        of pass
//   builtin_lookup.cpp   a lookup's passes (one, and one more for a long
//                        value into a large slot), and the batch
//   builtin_reader.cpp   the entry points: the path checks, the lock, the
//                        in-memory variants
//
// State comes in parts by lifetime, each set or cleared with one `= {}` or
// one designated initializer: a lookup's question and findings
// (lookup_query, lookup_found), the kind and parameters of the pass being
// run (pass_plan), what that pass counts (pass_state), and its reader and
// parser (builtin_syntax.cpp). The section table's storage is static and
// never cleared, only its counts in pass_state.

#include <cstddef>
#include <cstdint>

#include "uci/builtin_reader.h"

namespace builtin_reader {

inline constexpr std::uint64_t FIRST_LINE_BUFFER = 32;
inline constexpr std::size_t READ_CHUNK = 512;
inline constexpr std::uint8_t ALONE = 0xff; // a query looked up on its own

static_assert(CFG_BUILTIN_BATCH_MAX <= 32, "one bit per key in batch::current");
static_assert(CFG_BUILTIN_TOKEN_KEEP <= 255, "batch names' lengths in a byte");
static_assert(CFG_BUILTIN_ARENA_BYTES <= UINT16_MAX, "arena offsets and lengths in 16 bits");
static_assert(CFG_BUILTIN_MAX_SECTIONS <= UINT16_MAX, "generated names' numbers in 16 bits");

/* ---- bytes ---- */

enum : unsigned char {
    NOT_NAME = 1,    // outside A-Z a-z 0-9 _ (section and option names)
    NOT_PACKAGE = 2, // outside A-Z a-z 0-9 _ - (package statement)
    NOT_TYPE = 4,    // outside bytes 33..126 (section types, package file names)
    NOT_CLASSES = NOT_NAME | NOT_PACKAGE | NOT_TYPE,
};

// A plain array in a struct rather than std::array: indexing it needs no
// bounds check from the C++ library (every index is a byte), so the reader
// links without libstdc++ even under -D_GLIBCXX_ASSERTIONS.
struct class_table {
    unsigned char of[256];
};

// The NOT_* classes of every byte (builtin_syntax.cpp).
extern const class_table CLASSES;

/* ---- tokens (builtin_syntax.cpp) ---- */

// One argument as the parser builds it. Its bytes are kept up to keep_cap;
// length and character classes cover all of it.
struct token {
    std::uint64_t len;
    unsigned char bad; // NOT_* classes seen, when classifying
    bool classifying;
    bool matches; // equal so far to `match`
    char *keep;
    std::size_t keep_cap;
    const char *match;
    std::size_t match_len;
};

// Whether all of the token's bytes were kept.
bool tok_whole(const token *t);
bool tok_equals_match(const token *t);

/* ---- the package model (builtin_package.cpp) ---- */

// Bytes in the arena.
struct arena_ref {
    std::uint16_t off;
    std::uint16_t len;
};

enum class role : std::uint8_t { none, first, second };

struct section_entry {
    arena_ref name; // unused for anonymous sections
    arena_ref type;
    std::uint16_t anon_n; // anonymous: sequence number in the generated name
    std::uint16_t anon_h; // anonymous: type hash in the generated name
    bool anonymous;
    role query_role; // which of the looked-up sections this is
};

enum class slot_state : std::uint8_t { absent, string, list };

// The looked-up option in one of the (at most two) sections of that name.
struct query_slot {
    slot_state state;
    std::uint64_t len;
    std::uint64_t ordinal; // which option/list command set it
    char value[CFG_BUILTIN_VALUE_KEEP];
};

enum class pass_mode : std::uint8_t {
    lookup,  // the whole lookup, with the section table
    capture, // copy the value of one option command into the caller's slot
};

enum class pass_result { ok, load_failed, too_large };

// Lookups answered together in one pass. Each distinct pair of section and
// option is a key with a slot of its own; queries naming the same pair
// share it. Key sections never have the form of a generated name, so each
// names at most one section of the file (a named section re-opens the first
// of its name); names are at most CFG_BUILTIN_TOKEN_KEEP bytes, so kept
// tokens compare in full.
struct batch {
    const cfg_query *queries;
    std::size_t n_keys;
    std::size_t n_sections;
    std::uint32_t current;                         // keys of the section being read, one bit each
    std::uint8_t key_query[CFG_BUILTIN_BATCH_MAX]; // a query that names the key
    std::uint8_t option_len[CFG_BUILTIN_BATCH_MAX];
    std::uint8_t key_of[CFG_BUILTIN_BATCH_MAX]; // each query's key, or ALONE
    // the distinct section names: a query naming each, and their keys
    std::uint8_t section_query[CFG_BUILTIN_BATCH_MAX];
    std::uint8_t section_len[CFG_BUILTIN_BATCH_MAX];
    std::uint32_t section_keys[CFG_BUILTIN_BATCH_MAX];
    query_slot slot[CFG_BUILTIN_BATCH_MAX];
};

// What one lookup looks for: set when it starts.
struct lookup_query {
    const char *section;
    const char *option;
    std::size_t section_len;
    std::size_t option_len;
    bool section_generated; // `section` has the form of a generated name
    std::uint32_t section_n;
    std::uint16_t section_h;
    batch *bt;               // a batch of lookups instead of `section` and `option`
    std::size_t max_entries; // the table's capacities for this lookup
    std::size_t arena_cap;
};

// What the pass of one lookup found out: cleared when it starts.
struct lookup_found {
    bool have_first;    // a section named `section` was created
    query_slot slot[2]; // the option in the first and second section of that name
};

// The pass being run and what it is for: set before each pass.
struct pass_plan {
    pass_mode mode;
    std::uint64_t capture_ordinal;
    char *capture_out;
    std::size_t capture_cap;
};

// What one pass counts and remembers: cleared when it starts.
struct pass_state {
    std::uint64_t n_section; // sections created, libuci's counter
    bool in_section;
    role current;
    std::uint64_t option_ordinal; // option and list commands so far
    // the section table: entries and arena bytes in use
    std::size_t n_entries;
    std::size_t arena_used;
    bool too_large; // a section did not fit in the table
    // A syntax error's line as libuci reports it (the line breaks read up
    // to it); 0: no syntax error, or one before the first line break.
    std::uint64_t error_line;
};

struct lookup {
    lookup_query q;
    lookup_found f;
    pass_plan plan;
    pass_state ps;
};

// Whether `s` (len bytes) is a name libuci could generate for an anonymous
// section, "cfg" + printf("%02x", n) + printf("%04x", h); if so, n and h.
bool parse_generated(const char *s, std::size_t len, std::uint32_t *n, std::uint16_t *h);
// The keys of the batch's section named by the `len` bytes at `s`; 0 if none.
std::uint32_t batch_section(const batch *bt, const char *s, std::uint64_t len);
// The key among `keys` (all of one section) for the option named by the
// `len` bytes at `s`; -1 if none.
int batch_option(const batch *bt, std::uint32_t keys, const char *s, std::uint64_t len);

// The table's free room, where a config command's type and name are read.
char *arena_free(const lookup *lk, std::size_t *room);
// Whether option commands are looked at in this pass.
bool option_looking(const lookup *lk);
// "config TYPE [NAME]", both read into arena_free's room, the name right
// after the type. Returns false to stop the pass: a load failure, or with
// lk->ps.too_large set a section the table cannot hold.
bool on_config(lookup *lk, const token *type, const token *name);
// Where the value of an option command goes, once its name is known: a
// slot of the looked-up option, or with *keep set the caller's slot in a
// capture pass, or nowhere (nullptr and *keep null).
query_slot *value_target(lookup *lk, const token *name, const char *bytes, char **keep, std::size_t *keep_cap);
// "option NAME [VALUE]" or "list NAME [VALUE]"; `value` may only be null
// when `slot` is.
void on_option(lookup *lk, query_slot *slot, const token *value, bool list);

/* ---- passes (builtin_syntax.cpp, builtin_lookup.cpp) ---- */

struct source {
    int fd;
    const unsigned char *data;
    std::size_t size;
    unsigned passes;
    pass_result failed;       // ok, or what a pass found about the whole file
    std::uint64_t error_line; // the failing pass's pass_state::error_line
};

// One pass of uci_import over the source, as lk->plan says; the pass state
// is the caller's to clear.
pass_result read_pass(lookup *lk, const source *src);

// One lookup of `option` in the sections named `section`, with the passes
// it needs; load_failed also for missing arguments.
cfg_result find(lookup *lk, source *src, const char *section, const char *option, char *out, std::size_t out_size,
                const cfg_builtin_tuning *tuning);
// A batch of lookups: each query gets what find gives it.
void find_many(source *src, cfg_query *queries, std::size_t count, const cfg_builtin_tuning *tuning);

} // namespace builtin_reader
