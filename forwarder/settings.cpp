// SPDX-License-Identifier: ISC
// The settings of one run and their lookup in /etc/config/lorawan.

#include "forwarder/settings.h"

#include <cstring>
#include <netdb.h>

#include "uci/uci_reader.h"

// Every slot starts out holding the name of its own UCI option, so read_option can look up each
// slot by its current text.
gw_settings_block gw_settings;
std::uint64_t gateway_eui = 0;
addrinfo *server_addrs = nullptr;

void free_server_addrs()
{
    // Clearing the pointer after freeing it makes a second call do nothing.
    if (server_addrs) {
        freeaddrinfo(server_addrs);
        server_addrs = nullptr;
    }
}

// One answered lookup. The slot pointer is the key, found is the reader's result, and served marks
// the one time read_option may use it.
struct prefetched_option {
    const char *section;
    char *slot;
    bool found;
    bool served;
    // One byte more than a slot: a value that fills it was cut.
    char value[SLOT_SIZE + 1];
};

static prefetched_option prefetched[MAX_PREFETCHED];
static std::size_t prefetched_count;
static config_state prefetched_state = config_state::loaded;
static bool prefetched_unlocked;

void prefetch_options(const option_lookup *lookups, std::size_t count)
{
    cfg_query queries[MAX_PREFETCHED];
    // Lookups past MAX_PREFETCHED get no row here, so read_option finds nothing for them and reads
    // the file itself.
    prefetched_count = count < MAX_PREFETCHED ? count : MAX_PREFETCHED;
    for (std::size_t i = 0; i < prefetched_count; i++) {
        prefetched_option &p = prefetched[i];
        p.section = lookups[i].section;
        p.slot = lookups[i].slot;
        p.served = false;
        // The result starts as missing, so a query the reader leaves untouched counts as not
        // found.
        queries[i] = {p.section, p.slot, p.value, sizeof p.value, cfg_result::missing};
    }
    cfg_lock_deadline_start(CONFIG_LOCK_WAIT_MS);
    cfg_find_options(CONFIG_PATH, queries, prefetched_count);
    cfg_lock_deadline_stop();
    prefetched_unlocked = cfg_read_without_lock();

    // A later load_failed cannot replace too_large, while too_large replaces anything. With
    // load_failed then too_large, or too_large then load_failed, the state ends as too_large
    // either way.
    prefetched_state = config_state::loaded;
    for (std::size_t i = 0; i < prefetched_count; i++) {
        prefetched[i].found = queries[i].result == cfg_result::found;
        if (queries[i].result == cfg_result::load_failed && prefetched_state == config_state::loaded)
            prefetched_state = config_state::unusable;
        if (queries[i].result == cfg_result::too_large)
            prefetched_state = config_state::too_large;
    }
}

config_state prefetched_config_state()
{
    return prefetched_state;
}

bool prefetched_without_lock()
{
    return prefetched_unlocked;
}

static prefetched_option *prefetched_for(const char *section, const char *slot)
{
    for (std::size_t i = 0; i < prefetched_count; i++) {
        prefetched_option &p = prefetched[i];
        // Rows match by the slot's address, not its text. A null section matches a row of any
        // section.
        if (p.slot == slot && (!section || std::strcmp(p.section, section) == 0))
            return &p;
    }
    return nullptr;
}

bool prefetched_value_cut(const char *slot)
{
    const prefetched_option *p = prefetched_for(nullptr, slot);
    // A character at index SLOT_SIZE-1 means the value ran past the 63 characters a slot keeps.
    return p && p->found && p->value[SLOT_SIZE - 1] != '\0';
}

bool prefetched_found(const char *slot)
{
    const prefetched_option *p = prefetched_for(nullptr, slot);
    return p && p->found;
}

bool read_option(const char *section, char *slot)
{
    prefetched_option *p = prefetched_for(section, slot);
    // After its one use, a row is passed over, and a later lookup of the same slot reads the file
    // again.
    if (p && !p->served) {
        p->served = true;
        if (!p->found)
            return false;
        // Zeroing the slot first, then copying only SLOT_SIZE-1 bytes, keeps the slot terminated
        // and cuts a longer value to 63 characters.
        std::memset(slot, 0, SLOT_SIZE);
        std::memcpy(slot, p->value, SLOT_SIZE - 1);
        return true;
    }
    // The slot's text is the option's name until a value replaces it; the
    // reader is done with the name before it writes the value.
    return cfg_find_option(CONFIG_PATH, section, slot, slot, SLOT_SIZE) == cfg_result::found;
}
