// Text handling of chat words: escape translation, cutting alternatives,
// splitting a script into words and the special-word table. No I/O here,
// so the fuzz target can drive all of it.
#include <cstring>
#include <syslog.h>

#include "chat/chat.h"

const chat_special_t sw[] = {
    {"TIMEOUT", 0, 2},
    {"WAIT", 1, 2},
    {"STATUS", 2, 3},
    {nullptr, -1, 0},
};

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Consumes the octal digits at *in; the value modulo 256.
unsigned octal_value(const char *&in) {
    unsigned v = 0;
    while (is_octal(*in))
        v = (v * 8 + static_cast<unsigned>(*in++ - '0')) & 0xff;
    return v;
}

// Writes the translation of the escape whose letter is at *in (the backslash
// already taken); advances in and out.
void escape(int send, const char *&in, char *&out) {
    char c = *in++;
    switch (c) {
    case '\n': return;
    case 'r': *out++ = '\r'; return;
    case 'n': *out++ = '\n'; return;
    case 'b': *out++ = '\b'; return;
    case 's': *out++ = ' '; return;
    case 't': *out++ = '\t'; return;
    case '-':
        *out++ = '\\';
        *out++ = '-';
        return;
    case 'K': case 'c': case 'd': case 'l': case 'p': case '\\':
        if (send)
            *out++ = '\\';
        *out++ = c;
        return;
    default: break;
    }
    if (!is_octal(c)) {
        *out++ = c;
        return;
    }
    --in;
    unsigned v = octal_value(in);
    // A NUL would end the text: it travels as backslash-N, which a send
    // turns back into a NUL byte. A backslash stays an escaped backslash in
    // send mode, so that it can not start an in-band command.
    if (v == 0) {
        *out++ = '\\';
        *out++ = 'N';
    } else if (v == '\\') {
        if (send)
            *out++ = '\\';
        *out++ = '\\';
    } else {
        *out++ = static_cast<char>(v);
    }
}

}  // namespace

void tstr(int send, char *text) {
    if (!text)
        return;
    const char *in = text;
    char *out = text;
    while (*in) {
        char c = *in++;
        if (c == '"')
            continue;
        if (c == '^' && *in) {
            char v = static_cast<char>(*in++ & 0x1f);
            if (v == 0)
                break;
            *out++ = v;
        } else if (c == '\\') {
            if (*in == '\0')
                break;
            escape(send, in, out);
        } else {
            *out++ = c;
        }
    }
    *out = '\0';
}

int get_special_index(const char *word) {
    if (!word)
        return -1;
    for (int i = 0; sw[i].word; ++i)
        if (strcmp(sw[i].word, word) == 0)
            return i;
    return -1;
}

char *skip(char *text) {
    if (!text)
        return nullptr;
    for (char *p = text; *p; ++p) {
        if (*p == '\\' && p[1]) {
            ++p;
        } else if (*p == '-') {
            *p = '\0';
            return p + 1;
        }
    }
    return nullptr;
}

int chat_split(char *script, char **words) {
    int n = 0;
    char *p = script;
    char *start = nullptr;  // first character of the current word
    while (*p && n < CHAT_MAX_WORDS) {
        if (p == script || is_blank(*p)) {
            if (is_blank(*p)) {
                if (n > 0)
                    *p = '\0';
                while (is_blank(*++p)) {
                }
            }
            if (!*p)
                break;
            words[n++] = start = p;
        }
        if (*p != '"') {
            ++p;
            continue;
        }
        if (p != start) {
            nsyslog(LOG_ERR, "Quote not at begin of string in chat.");
            return -1;
        }
        words[n - 1] = start = ++p;
        while (*p && *p != '"')
            p += (*p == '\\' && p[1]) ? 2 : 1;
        if (!*p) {
            nsyslog(LOG_ERR, "Unterminated quote in chat.");
            return -1;
        }
        *p++ = '\0';
    }
    words[n] = nullptr;
    return n;
}
