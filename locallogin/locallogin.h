// Local login launcher: hands an identified user on the terminal of
// standard input to "/bin/login -f" with a utmp record, TERM and TSPEED.
#pragma once

#include <utmp.h>

#include "platform/platform.h"

// Decimal text of the port's speed, exported as TSPEED.
extern char aux_speed[16];

// Runs /bin/login -f for a->login_name on standard input and waits for it;
// 0 once done (also when the name is refused), -1 when the port has no
// entry in the area.
int spawnit(auth_info_t *a);
// Writes the utmp record under `id` (or the id of the entry of process
// `pid`, or of this process when pid is 0), forks and runs /bin/login -f.
// 0 in the parent after the child ended; -1 when the name is refused,
// standard input has no terminal name or the fork fails. The child never
// returns: it ends with status 1 when /bin/login can not be run.
int do_local(auth_info_t *a, const char *id, pid_t pid);
// The next utmp entry, from the current position, of type INIT_PROCESS,
// LOGIN_PROCESS or USER_PROCESS that belongs to ut->ut_pid; null at the end.
struct utmp *getutpid(const struct utmp *ut);
