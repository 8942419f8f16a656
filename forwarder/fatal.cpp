// SPDX-License-Identifier: ISC
// fatal_exit: the run's one error line, then exit with status 1.

#include "forwarder/fatal.h"

#include <cstdlib>
#include <netdb.h>
#include <syslog.h>
#include <unistd.h>

#include "forwarder/settings.h"

void fatal_exit_v(bool unless_gate_open, const char *fmt, ...)
{
    char line[LOG_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    // One byte spare for the line feed of the terminal's copy.
    std::size_t len = format_log_line(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (!unless_gate_open || !log_gate_open())
        syslog(LOG_ERR, "%s", line);
    // A run started by hand would otherwise end in silence: the line goes
    // to the person at the terminal too (escaped as in the log).
    if (isatty(STDERR_FILENO)) {
        line[len] = '\n';
        if (write(STDERR_FILENO, line, len + 1) < 0) {
            // nothing more can be said
        }
    }
    closelog();
    free_server_addrs();
    std::exit(1);
}
