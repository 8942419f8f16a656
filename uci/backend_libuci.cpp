// SPDX-License-Identifier: ISC
// The settings lookup through libuci: a context, one load of the file by its
// absolute path, each lookup answered from the loaded package, then the
// package and the context freed. A batch of lookups shares the one load.
// Once the time for another process's lock is out, the package comes from
// a stream of the file that this program opened itself, parsed without
// the lock (uci/uci_reader.h).

#include "uci/uci_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <uci.h>

// libuci's lists link the uci_element at the start of each section; walking
// them by hand avoids the C casts of its foreach macros.
static struct uci_section *section_of(struct uci_list *node)
{
    return reinterpret_cast<struct uci_section *>(node);
}

static struct uci_option *option_of(struct uci_element *e)
{
    return reinterpret_cast<struct uci_option *>(e);
}

// One lookup in the loaded package: the sections in file order, the first
// of them named `section` whose option `option` is a string (a list counts
// as missing).
static cfg_result find_in(struct uci_context *ctx, struct uci_package *pkg, const char *section, const char *option,
                          char *out, std::size_t out_size)
{
    for (struct uci_list *it = pkg->sections.next; it != &pkg->sections; it = it->next) {
        struct uci_section *s = section_of(it);
        struct uci_element *e = nullptr;
        if (std::strcmp(s->e.name, section) != 0)
            continue;
        // `option` may be `out` itself: it is not needed after this call
        if (uci_lookup_next(ctx, &e, &s->options, option) != UCI_OK || !e)
            continue;
        struct uci_option *o = option_of(e);
        if (o->type != UCI_TYPE_STRING || !o->v.string)
            continue;
        std::memset(out, 0, out_size);
        std::memcpy(out, o->v.string, strnlen(o->v.string, out_size - 1));
        return cfg_result::found;
    }
    return cfg_result::missing;
}

// The package of the file at `path` parsed without its lock, into `ctx`;
// null where it would not load. uci_load of an absolute path opens the file
// (a regular file, links followed), takes a shared flock and parses the
// stream with uci_import under the last path component as the package
// name (which uci_import checks); this is the same without the flock.
static struct uci_package *import_without_lock(struct uci_context *ctx, const char *path, int *rc)
{
    *rc = UCI_ERR_NOTFOUND;
    const char *slash = std::strrchr(path, '/');
    struct stat st;
    // stat before open, as libuci does, so that no device or FIFO is opened
    if (!slash || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    std::FILE *stream = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(stream = fdopen(fd, "r"))) {
        close(fd);
        return nullptr;
    }
    cfg_note_read_without_lock();
    // A null *package: a new package, not a merge into one.
    struct uci_package *pkg = nullptr;
    if ((*rc = uci_import(ctx, stream, slash + 1, &pkg, true)) != UCI_OK)
        pkg = nullptr;
    std::fclose(stream); // the package holds copies of what it read
    return pkg;
}

static unsigned syntax_error_line;

// The line of a parse error from libuci's message for it ("... at line N,
// byte M"); 0 for any other failure.
static unsigned error_line_of(struct uci_context *ctx, int rc)
{
    char *text = nullptr;
    if (rc != UCI_ERR_PARSE)
        return 0;
    uci_get_errorstr(ctx, &text, "");
    const char *at = text ? std::strstr(text, " at line ") : nullptr;
    unsigned long line = at ? std::strtoul(at + 9, nullptr, 10) : 0;
    std::free(text);
    return line > 0xffffffffUL ? 0 : static_cast<unsigned>(line);
}

void cfg_find_options(const char *path, cfg_query *queries, std::size_t count)
{
    struct uci_context *ctx = uci_alloc_context();
    struct uci_package *pkg = nullptr;
    int rc = UCI_OK;
    syntax_error_line = 0;

    // Once the time for the lock is out, uci_load would wait for it again:
    // it is not called. A load that fails while the time runs out (its
    // flock interrupted) leaves its context to be freed; the file is then
    // parsed without the lock into a fresh one.
    if (ctx && !cfg_lock_wait_expired() && (rc = uci_load(ctx, path, &pkg)) != UCI_OK) {
        pkg = nullptr;
        syntax_error_line = error_line_of(ctx, rc);
        if (cfg_lock_wait_expired()) {
            uci_free_context(ctx);
            ctx = uci_alloc_context();
        }
    }
    if (ctx && !pkg && cfg_lock_wait_expired()) {
        pkg = import_without_lock(ctx, path, &rc);
        syntax_error_line = pkg ? 0 : error_line_of(ctx, rc);
    }
    for (std::size_t i = 0; i < count; i++) {
        cfg_query *q = &queries[i];
        q->result = pkg ? find_in(ctx, pkg, q->section, q->option, q->out, q->out_size) : cfg_result::load_failed;
    }
    if (pkg)
        uci_unload(ctx, pkg);
    if (ctx)
        uci_free_context(ctx);
}

cfg_result cfg_find_option(const char *path, const char *section, const char *option, char *out, std::size_t out_size)
{
    cfg_query q = {section, option, out, out_size, cfg_result::load_failed};
    cfg_find_options(path, &q, 1);
    return q.result;
}

unsigned cfg_syntax_error_line()
{
    return syntax_error_line;
}

const char *cfg_backend_name()
{
    return "libuci";
}
