// portctl: the administrator's tool. Subcommands kept in files of their own
// (portctl_<part>.cpp) define these; each gets the command line from the
// subcommand's name on (argv[0] is "sessions", "kill" or "log") and returns
// the program's exit status: 0 success, 1 failure, 2 bad usage.
#pragma once

// Lists the sessions of the ports; exit status.
int portctl_sessions(int argc, char **argv);
// Closes sessions; exit status.
int portctl_kill(int argc, char **argv);
// Shows a port's buffering file; exit status.
int portctl_log(int argc, char **argv);
