// SPDX-License-Identifier: ISC
// /var/iot opened once, without following a link.

#include "protocol/iot_dir.h"

#include <cerrno>
#include <fcntl.h>

int iot_dir()
{
    static bool opened;
    static int fd;
    static int error;
    if (!opened) {
        opened = true;
        // O_NOFOLLOW refuses a link at the last component only: /var itself
        // may be a link (to /tmp on OpenWrt).
        fd = open("/var/iot", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        error = errno;
    }
    if (fd < 0)
        errno = error;
    return fd;
}
