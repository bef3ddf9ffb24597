// chat_run SLAVE SCRIPT: runs one chat script on a pty slave put onto
// descriptor 0, as the login service does, so that tests can run the chat
// engine with the modem-line emulation preloaded. Prints the capture and
// exits 0 when the script ran to its end, 1 when it failed, 2 on misuse.
#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "chat/chat.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: chat_run SLAVE SCRIPT\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror(argv[1]);
        return 2;
    }
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    if (fd != 0) {
        dup2(fd, 0);
        close(fd);
    }
    static auth_info_t ai;
    int r = modemtalk(0, argv[2], &ai);
    printf("%s\n", ai.chat_capture);
    return r < 0 ? 1 : 0;
}
