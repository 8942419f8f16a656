// SPDX-License-Identifier: ISC
// The built-in UCI reader's lookups: one pass over the input with the
// section table, and one more where a value longer than the reader keeps
// goes into a larger slot. Also the batch: lookups sorted into keys and
// answered by one pass.

#include "uci/builtin_internal.h"

#include <cstring>

namespace builtin_reader {

// One pass of the kind `mode`, with the parameters in lk->plan; its counts
// cleared. A file already found unusable is not read again.
static pass_result pass(lookup *lk, source *src, pass_mode mode)
{
    if (src->failed != pass_result::ok)
        return src->failed;
    lk->plan.mode = mode;
    lk->ps = {};
    src->passes++;
    src->failed = read_pass(lk, src);
    src->error_line = lk->ps.error_line;
    return src->failed;
}

// A lookup of `option` in the sections named `section` or, with both null,
// of the batch `bt`.
static pass_result run_lookup(lookup *lk, source *src, const char *section, const char *option, batch *bt,
                              const cfg_builtin_tuning *tuning)
{
    std::size_t max_entries = CFG_BUILTIN_MAX_SECTIONS;
    std::size_t arena_cap = CFG_BUILTIN_ARENA_BYTES;
    if (tuning) {
        if (tuning->max_sections > 0 && tuning->max_sections < max_entries)
            max_entries = tuning->max_sections;
        if (tuning->arena_bytes > 0 && tuning->arena_bytes < arena_cap)
            arena_cap = tuning->arena_bytes;
    }
    std::size_t section_len = section ? std::strlen(section) : 0;
    lk->q = {section, option, section_len, option ? std::strlen(option) : 0, false, 0, 0, bt, max_entries, arena_cap};
    lk->q.section_generated = section && parse_generated(section, section_len, &lk->q.section_n, &lk->q.section_h);
    lk->f = {};
    lk->plan = {};
    return pass(lk, src, pass_mode::lookup);
}

static cfg_result result_of(pass_result r)
{
    return r == pass_result::too_large ? cfg_result::too_large : cfg_result::load_failed;
}

// The answer from the option's slot once the pass is over: on found, all
// out_size bytes of `out` cleared and the value copied, cut to out_size - 1.
static cfg_result answer(lookup *lk, source *src, const query_slot *s, char *out, std::size_t out_size)
{
    if (s->state != slot_state::string)
        return cfg_result::missing;
    std::uint64_t want = s->len < out_size - 1 ? s->len : out_size - 1;
    std::memset(out, 0, out_size);
    if (want <= sizeof(s->value)) {
        std::memcpy(out, s->value, static_cast<std::size_t>(want));
        return cfg_result::found;
    }
    // a long value for a large slot: read it again, straight into the slot
    lk->plan.capture_ordinal = s->ordinal;
    lk->plan.capture_out = out;
    lk->plan.capture_cap = out_size - 1;
    pass_result r = pass(lk, src, pass_mode::capture);
    return r == pass_result::ok ? cfg_result::found : result_of(r);
}

cfg_result find(lookup *lk, source *src, const char *section, const char *option, char *out, std::size_t out_size,
                const cfg_builtin_tuning *tuning)
{
    if (!section || !option || !out || out_size == 0)
        return cfg_result::load_failed;
    pass_result r = run_lookup(lk, src, section, option, nullptr, tuning);
    if (r != pass_result::ok)
        return result_of(r);
    // the walk over the sections of that name, in file order
    return answer(lk, src, &lk->f.slot[lk->f.slot[0].state == slot_state::string ? 0 : 1], out, out_size);
}
// Sorts the queries into keys. Queries the batch cannot answer are marked to
// be looked up alone: past the batch's size, without their arguments (the
// lookup alone rejects them), naming a section in the form of a generated
// name (up to two sections may bear it) or names too long to keep.
static void batch_init(batch *bt, const cfg_query *queries, std::size_t count)
{
    bt->queries = queries;
    bt->n_keys = 0;
    bt->n_sections = 0;
    if (count > CFG_BUILTIN_BATCH_MAX)
        count = CFG_BUILTIN_BATCH_MAX;
    for (std::size_t i = 0; i < count; i++) {
        const cfg_query *q = &queries[i];
        bt->key_of[i] = ALONE;
        if (!q->section || !q->option || !q->out || q->out_size == 0)
            continue;
        std::size_t slen = strnlen(q->section, CFG_BUILTIN_TOKEN_KEEP + 1);
        std::size_t olen = strnlen(q->option, CFG_BUILTIN_TOKEN_KEEP + 1);
        std::uint32_t gn;
        std::uint16_t gh;
        if (slen > CFG_BUILTIN_TOKEN_KEEP || olen > CFG_BUILTIN_TOKEN_KEEP ||
            parse_generated(q->section, slen, &gn, &gh))
            continue;
        std::uint32_t keys = batch_section(bt, q->section, slen);
        std::size_t n = 0;
        while (n < bt->n_sections && bt->section_keys[n] != keys) // each has its own keys
            n++;
        if (n == bt->n_sections) {
            bt->section_query[n] = static_cast<std::uint8_t>(i);
            bt->section_len[n] = static_cast<std::uint8_t>(slen);
            bt->section_keys[n] = 0;
            bt->n_sections++;
        }
        int k = batch_option(bt, bt->section_keys[n], q->option, olen);
        if (k < 0) {
            k = static_cast<int>(bt->n_keys++);
            bt->key_query[k] = static_cast<std::uint8_t>(i);
            bt->option_len[k] = static_cast<std::uint8_t>(olen);
            bt->slot[k].state = slot_state::absent;
            bt->section_keys[n] |= std::uint32_t{1} << k;
        }
        bt->key_of[i] = static_cast<std::uint8_t>(k);
    }
}

void find_many(source *src, cfg_query *queries, std::size_t count, const cfg_builtin_tuning *tuning)
{
    lookup lk;
    batch bt;
    pass_result r = pass_result::ok;
    batch_init(&bt, queries, count);
    if (bt.n_keys > 0)
        r = run_lookup(&lk, src, nullptr, nullptr, &bt, tuning);
    for (std::size_t i = 0; i < count; i++) {
        cfg_query *q = &queries[i];
        std::uint8_t k = i < CFG_BUILTIN_BATCH_MAX ? bt.key_of[i] : ALONE;
        if (k != ALONE)
            q->result = r != pass_result::ok ? result_of(r) : answer(&lk, src, &bt.slot[k], q->out, q->out_size);
        else // the lookup's room reused; a file found unusable is not read again
            q->result = find(&lk, src, q->section, q->option, q->out, q->out_size, tuning);
    }
}

} // namespace builtin_reader
