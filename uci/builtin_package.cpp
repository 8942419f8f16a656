// SPDX-License-Identifier: ISC
// The built-in UCI reader's package model: the table of the sections seen in
// a pass (named ones merge, a repeated name must repeat the type),
// anonymous sections' generated names, the batch's sections and options,
// and what each config and option command does in each kind of pass.

#include "uci/builtin_internal.h"

#include <bit>
#include <cstring>

namespace builtin_reader {

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool parse_generated(const char *s, std::size_t len, std::uint32_t *n, std::uint16_t *h)
{
    if (len < 9 || len > 15 || s[0] != 'c' || s[1] != 'f' || s[2] != 'g')
        return false;
    std::size_t mid = len - 7;
    if (mid > 2 && s[3] == '0')
        return false;
    std::uint32_t nv = 0;
    for (std::size_t i = 3; i < 3 + mid; i++) {
        int d = hex_digit(s[i]);
        if (d < 0)
            return false;
        nv = nv * 16 + static_cast<std::uint32_t>(d);
    }
    std::uint32_t hv = 0;
    for (std::size_t i = len - 4; i < len; i++) {
        int d = hex_digit(s[i]);
        if (d < 0)
            return false;
        hv = hv * 16 + static_cast<std::uint32_t>(d);
    }
    *n = nv;
    *h = static_cast<std::uint16_t>(hv);
    return true;
}

/* ---- section table ---- */

namespace {
// The sections of the pass being read, in the order libuci lists them, and
// the bytes of their names and types. Static: a lookup's stack stays small,
// and one lookup runs at a time.
struct section_table {
    section_entry entries[CFG_BUILTIN_MAX_SECTIONS];
    char arena[CFG_BUILTIN_ARENA_BYTES];
};
} // namespace

static section_table table;

char *arena_free(const lookup *lk, std::size_t *room)
{
    *room = lk->q.arena_cap - lk->ps.arena_used;
    return table.arena + lk->ps.arena_used;
}

static bool same_bytes(arena_ref r, const token *t)
{
    return r.len == t->len && std::memcmp(table.arena + r.off, t->keep, r.len) == 0;
}

// A new entry for the section whose type (and, unless anonymous, name) were
// just read into the free room; nullptr when the table is full.
static section_entry *add_entry(lookup *lk, const token *type, const token *name)
{
    if (lk->ps.n_entries == lk->q.max_entries)
        return nullptr;
    section_entry *e = &table.entries[lk->ps.n_entries++];
    std::uint16_t at = static_cast<std::uint16_t>(lk->ps.arena_used);
    std::uint16_t type_len = static_cast<std::uint16_t>(type->len);
    *e = section_entry{};
    e->type = {at, type_len};
    e->name = {static_cast<std::uint16_t>(at + type_len), static_cast<std::uint16_t>(name->len)};
    lk->ps.arena_used += type_len + e->name.len;
    return e;
}

// The first section named like `name` (libuci's uci_lookup_list): a named
// one by its name, an anonymous one by its generated name.
static section_entry *find_entry(const lookup *lk, const token *name, bool generated, std::uint32_t gn,
                                 std::uint16_t gh)
{
    for (std::size_t i = 0; i < lk->ps.n_entries; i++) {
        section_entry *e = &table.entries[i];
        if (e->anonymous) {
            if (generated && e->anon_n == gn && e->anon_h == gh)
                return e;
        } else if (same_bytes(e->name, name)) {
            return e;
        }
    }
    return nullptr;
}

std::uint32_t batch_section(const batch *bt, const char *s, std::uint64_t len)
{
    for (std::size_t i = 0; i < bt->n_sections; i++) {
        const char *name = bt->queries[bt->section_query[i]].section;
        if (bt->section_len[i] == len && std::memcmp(name, s, static_cast<std::size_t>(len)) == 0)
            return bt->section_keys[i];
    }
    return 0;
}

int batch_option(const batch *bt, std::uint32_t keys, const char *s, std::uint64_t len)
{
    for (; keys != 0; keys &= keys - 1) {
        int k = std::countr_zero(keys);
        const char *name = bt->queries[bt->key_query[k]].option;
        // the first bytes sort most out (both are NUL for empty names)
        if (bt->option_len[k] == len && name[0] == s[0] && std::memcmp(name, s, static_cast<std::size_t>(len)) == 0)
            return k;
    }
    return -1;
}

/* ---- what the commands do ---- */

// libuci's hash of a section type for the generated name: 5381, times 33
// plus each byte, the low 31 bits modulo 65536 (the low 16 bits).
static std::uint16_t type_hash(const token *type)
{
    std::uint32_t h = 5381;
    for (std::uint64_t i = 0; i < type->len; i++)
        h = h * 33 + static_cast<unsigned char>(type->keep[i]);
    return static_cast<std::uint16_t>(h & 0xffff);
}

// An anonymous section: named cfgNNHHHH (NN: sections so far, HHHH: type
// hash). It is one of the looked-up sections when that is its name.
static bool config_anonymous(lookup *lk, const token *type, const token *name)
{
    section_entry *e = add_entry(lk, type, name);
    if (!e) {
        lk->ps.too_large = true;
        return false;
    }
    lk->ps.n_section++;
    std::uint16_t h = type_hash(type);
    role r = role::none;
    if (lk->q.section_generated && lk->q.section_n == lk->ps.n_section && lk->q.section_h == h)
        r = lk->f.have_first ? role::second : role::first;
    if (r == role::first)
        lk->f.have_first = true;
    e->anonymous = true;
    e->anon_n = static_cast<std::uint16_t>(lk->ps.n_section);
    e->anon_h = h;
    e->query_role = r;
    lk->ps.current = r;
    return true;
}

// A named section: a repeated name re-opens the first section of that name,
// which must have the same type; a new name makes a new section.
static bool config_named(lookup *lk, const token *type, const token *name)
{
    std::uint32_t gn = 0;
    std::uint16_t gh = 0;
    bool generated = parse_generated(name->keep, static_cast<std::size_t>(name->len), &gn, &gh);
    section_entry *e = find_entry(lk, name, generated, gn, gh);
    if (e) {
        lk->ps.current = e->query_role;
        return same_bytes(e->type, type); // else: section of different type
    }
    e = add_entry(lk, type, name);
    if (!e) {
        lk->ps.too_large = true;
        return false;
    }
    lk->ps.n_section++;
    e->query_role = tok_equals_match(name) ? role::first : role::none;
    if (e->query_role == role::first)
        lk->f.have_first = true;
    lk->ps.current = e->query_role;
    return true;
}

bool on_config(lookup *lk, const token *type, const token *name)
{
    lk->ps.in_section = true;
    if (lk->plan.mode != pass_mode::lookup)
        return true;
    if (!tok_whole(type) || !tok_whole(name)) {
        lk->ps.too_large = true; // longer than the room left for names and types
        return false;
    }
    if (name->len == 0)
        return config_anonymous(lk, type, name);
    bool ok = config_named(lk, type, name);
    if (ok && lk->q.bt) {
        // the one section of this name, new or re-opened
        lk->q.bt->current = batch_section(lk->q.bt, name->keep, name->len);
        lk->ps.current = lk->q.bt->current ? role::first : role::none;
    }
    return ok;
}

bool option_looking(const lookup *lk)
{
    return lk->plan.mode == pass_mode::lookup;
}

// `bytes`: the name's bytes, where it is short enough to be kept whole.
query_slot *value_target(lookup *lk, const token *name, const char *bytes, char **keep, std::size_t *keep_cap)
{
    *keep = nullptr;
    *keep_cap = 0;
    query_slot *slot = nullptr;
    if (option_looking(lk) && lk->ps.current != role::none) {
        if (lk->q.bt) {
            // keys are distinct: one option name at most in a section's keys
            int k = batch_option(lk->q.bt, lk->q.bt->current, bytes, name->len);
            if (k >= 0)
                slot = &lk->q.bt->slot[k];
        } else if (tok_equals_match(name)) {
            slot = &lk->f.slot[lk->ps.current == role::first ? 0 : 1];
        }
    }
    if (slot) {
        *keep = slot->value; // an empty value writes nothing, so the old one survives
        *keep_cap = sizeof(slot->value);
        return slot;
    }
    if (lk->plan.mode == pass_mode::capture && lk->ps.option_ordinal + 1 == lk->plan.capture_ordinal) {
        *keep = lk->plan.capture_out;
        *keep_cap = lk->plan.capture_cap;
    }
    return nullptr;
}

void on_option(lookup *lk, query_slot *slot, const token *value, bool list)
{
    lk->ps.option_ordinal++;
    if (!slot)
        return;
    if (list) {
        slot->state = slot_state::list;
    } else if (value->len > 0) {
        // an empty value neither creates nor clears an option
        slot->state = slot_state::string;
        slot->len = value->len;
        slot->ordinal = lk->ps.option_ordinal;
    }
}

} // namespace builtin_reader
