// Chat scripts: the expect/send language that drives modems over a serial
// line. A script is one line of blank-separated words; an ordinary word is
// expected on the line and the word after it is sent; TIMEOUT, WAIT and
// STATUS are special words. Every diagnostic goes through nsyslog.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// Settings shared by every script of the process.
extern int chat_timeout;     // seconds for each expect and WAIT; 0 = no limit
extern int chat_send_delay;  // pause before each send, tenths of a second
extern int timed_out;        // set when an armed limit ran out

// One row of the special-word table; a row with a null word ends it.
struct chat_special_t {
    const char *word;
    int code;    // printed in the debug trace only
    int nwords;  // words taken, the special word included
};
extern const chat_special_t sw[];

// Allocation used for the private copies of words and scripts; tests swap
// it to make an allocation fail.
extern void *(*chat_alloc)(size_t size);

// Most words a script may have; the word list holds one more, a null.
inline constexpr int CHAT_MAX_WORDS = 127;
// Capture buffer size the runner hands to chat_expect (auth_info_t's).
inline constexpr int CHAT_CAPTURE_SIZE = 128;

// Translates the escapes of text in place (send mode when send is nonzero);
// the result is never longer than the text.
void tstr(int send, char *text);
// Sends one word to fd with its in-band commands and a closing CR.
void chat_send(int fd, const char *word);
// Cuts text at its first unescaped dash; the text after it, or null.
char *skip(char *text);
// 0 when one character was read from fd into *c; -1 otherwise (logged).
int read_char(char *c, int fd);
// 0 when the expect word (with its alternatives) was met on fd; -1 otherwise.
int chat_expect(int fd, const char *word, char *capture, int capture_size);

// Splits script (modified in place) into at most CHAT_MAX_WORDS words,
// null-terminating words[]; the word count, or -1 for a quoting error (logged).
int chat_split(char *script, char **words);
// Runs a script on fd: 0 for a null or empty script, -1 for a quoting error,
// otherwise chatarray's result. The script text is not changed.
int modemtalk(int fd, const char *script, auth_info_t *ai);
// Runs count words on fd: 0 when all ran, -1 at the first failure.
int chatarray(int fd, int count, char **words, auth_info_t *ai);
// Row of word in sw (exact comparison), or -1.
int get_special_index(const char *word);
// Sets chat_timeout from text; a bad or negative number is logged and ignored.
void set_chat_timeout(const char *text);
// 0 once carrier was seen on descriptor 0; -1 on a bad parameter, time-out or
// failed modem-line request.
int special_chat_wait(const char *param);
