// Login service: the per-port daemon that prepares a serial line, waits for
// a key and runs /bin/login on it, for ever; and the line preparation it
// uses before every login.
#pragma once

#include <termios.h>

#include "platform/platform.h"

extern auth_info_t ai;          // the daemon's own login record
extern struct termios oldtty;   // line attributes saved once after the first open
extern struct termios old_tio;  // save area handed to serial_open/serial_close

// The daemon for the port named by argv[1]. Returns only in a login child
// whose exec failed (0); the daemon itself ends through exit(): 1 for a
// refused port, 0 on SIGINT/SIGTERM or a first line preparation that failed.
int portlogin_main(int argc, char **argv);

// Exit handler: kills the login child and, in the daemon, releases the port.
void ExitFunction();
// The daemon's signal handlers, in a namespace of their own: the connection
// engine, in the same library, has a got_int of its own.
namespace portlogin {
// SIGINT/SIGTERM: log and exit(0); SIGUSR1/2, SIGIO, SIGALRM: only interrupt.
void got_int(int sig);
// SIGHUP: kills the running login child and cancels a chat timer.
void got_hup(int sig);
}  // namespace portlogin

// Opens and prepares the line of ports[rec->port]; its descriptor, or -1.
int local_getty(auth_info_t *rec, struct termios *save);
// Raises DTR and waits until carrier is on at two readings a second apart; 0.
int wait_dcd_on(int fd);
// Sets (on != 0) or clears CLOCAL; tcsetattr's result.
int set_clocal(int fd, int on);
// Login mode (canonical input, echo, signals, CR/LF mapping); tcsetattr's result.
int set_term(int fd);
// Saves the line's attributes in oldtty; tcgetattr's result.
int save_term(int fd);
// Puts oldtty back on the line; tcsetattr's result.
int reset_term(int fd);

// Modem answer sequence on a modem line before the key wait: 0 when a call
// is connected, -1 to close and reopen the line. *send_atz: reset first.
int modem_answer(int fd, int *send_atz);
