// SPDX-License-Identifier: ISC
// udpsink: prints every UDP datagram that reaches port 9930 as one line of
// text, until an error ends it. A debugging aid, sharing nothing with tarnwick.
// `udpsink --version` prints the version and ends, with no socket made.

#include <bit>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static constexpr int PORT = 9930;
static constexpr int MAX_DATAGRAM = 1500;
static constexpr int WAIT_MS = 100;

static int sock;
// A 16-bit number in network byte order, whatever the host's.
static constexpr in_port_t network_order(in_port_t v)
{
    return std::endian::native == std::endian::big ? v : static_cast<in_port_t>(v >> 8 | v << 8);
}

// Port 9930 on every local IPv4 address (INADDR_ANY is 0 in any byte order).
static const struct sockaddr_in local_addr = {
    .sin_family = AF_INET, .sin_port = network_order(PORT), .sin_addr = {INADDR_ANY}, .sin_zero = {}};
static char buf[MAX_DATAGRAM + 1];
static char stdout_buf[BUFSIZ];

// Does nothing: its only job is to make SIGUSR1 interrupt the wait.
static void wake_up(int)
{
}

// Descriptors 0, 1 and 2 open, on /dev/null where they were closed, so
// that the socket never becomes standard output. (The last /dev/null opened
// stays open: one descriptor, for less code than closing it.)
static void open_standard_descriptors()
{
    for (int i = 0; i < 3 && open("/dev/null", O_RDWR) < 3; i++) {
    }
}

// A datagram as it is shown: into a pipe or a file the bytes as they are;
// on a terminal valid UTF-8 text as it is, and control bytes (C0, DEL, C1
// raw or as U+0080-U+009F) and bytes that are no UTF-8 as \xNN, one escape
// per byte, so that a datagram cannot drive the operator's terminal.
static char shown[MAX_DATAGRAM * 4 + 1];

static const char *printable(const char *text, bool terminal)
{
    static const char HEX[] = "0123456789abcdef";
    if (!terminal)
        return text;
    char *o = shown;
    unsigned keep = 0; // bytes of a valid character still to copy
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        unsigned c = *p;
        if (keep == 0 && c >= 0x20 && c < 0x7f) {
            keep = 1;
        } else if (keep == 0 && c >= 0xc2 && c <= 0xf4) {
            // A lead byte: its k bytes are kept when each continues the
            // sequence and the value is no overlong form (nor C1), no
            // surrogate and at most U+10FFFF.
            unsigned k = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            unsigned v = c & (0x7f >> k);
            unsigned n = 1;
            for (; n < k && (p[n] & 0xc0) == 0x80; n++)
                v = v << 6 | (p[n] & 0x3f);
            if (n == k && v >= 0xa0 && v >= 1u << (5 * k - 4) && v <= 0x10ffff && v >> 11 != 0x1b)
                keep = k;
        }
        if (keep) {
            *o++ = static_cast<char>(c);
            keep--;
        } else {
            *o++ = '\\';
            *o++ = 'x';
            *o++ = HEX[c >> 4];
            *o++ = HEX[c & 15];
        }
    }
    *o = '\0';
    return shown;
}

int main(int argc, char **argv)
{
    open_standard_descriptors();
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        puts("udpsink " TARNWICK_VERSION);
        return 0;
    }
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    // One line per datagram, out at once, also into a pipe
    // (`udpsink | tee capture.txt`); an interrupt loses nothing printed.
    setvbuf(stdout, stdout_buf, _IOLBF, sizeof(stdout_buf));

    // No SA_RESTART: poll fails with EINTR and the loop goes on. (A
    // static action: its mask starts empty and its flags 0.)
    static struct sigaction sa;
    sa.sa_handler = wake_up;
    sigaction(SIGUSR1, &sa, nullptr);

    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        perror("socket() failed");
        exit(-1);
    }

    if (bind(sock, reinterpret_cast<const struct sockaddr *>(&local_addr), sizeof(local_addr)) < 0) {
        perror("bind() failed");
        exit(-1);
    }

    printf("Listening on port %d\n", PORT);

    for (;;) {
        struct pollfd wait_for = {sock, POLLIN, 0};
        ssize_t len;
        int ready = poll(&wait_for, 1, WAIT_MS);

        if (ready < 0) {
            int err = errno;

            puts("Error or signal");
            if (err == EINTR)
                continue;
            errno = err;
            perror("poll() failed");
            exit(-1);
        }
        if (ready == 0)
            continue;

        len = recvfrom(sock, buf, MAX_DATAGRAM, 0, nullptr, nullptr);
        if (len < 0) {
            perror("recvfrom() failed");
            exit(-1);
        }
        if (len == 0) {
            puts("The socket closed ?!?!");
            continue;
        }
        // Printed as text: the line ends at the first NUL of the datagram.
        buf[len] = '\0';
        puts(printable(buf, terminal));
    }
}
