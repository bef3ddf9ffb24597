// A program for the modem-state tests, run with libptyemu.so preloaded:
// opens the pty slave named by its argument and, for each line "PREV" (hex)
// read from standard input, prints GetModemState(fd, PREV) as two hex digits.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "connect/connect.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 1;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        unsigned prev = static_cast<unsigned>(strtoul(line, nullptr, 16));
        printf("%02x\n", GetModemState(fd, static_cast<uint8_t>(prev)));
    }
    return 0;
}
