// Fuzz target for the script splitter and the escape translation: any
// input must split without a fault, every word must lie inside the copy,
// and no translation may lengthen its text.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chat/chat.h"

// The engine's messages are formatted as the real log does, so that a bad
// format argument shows up under the sanitizers.
void nsyslog(int, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
}

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

void translate(const char *word) {
    size_t len = strlen(word);
    for (int send : {0, 1}) {
        std::vector<char> t(word, word + len + 1);
        tstr(send, t.data());
        check(strlen(t.data()) <= len);
    }
    std::vector<char> alts(word, word + len + 1);
    for (char *alt = alts.data(); alt;) {
        char *rest = skip(alt);
        check(!rest || (rest > alt && rest <= alts.data() + len));
        tstr(0, alt);
        alt = rest;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> script(data, data + size);
    script.push_back('\0');
    const char *begin = script.data();
    const char *end = begin + strlen(begin);
    translate(begin);

    char *words[CHAT_MAX_WORDS + 1];
    int n = chat_split(script.data(), words);
    if (n < 0)
        return 0;
    check(n <= CHAT_MAX_WORDS && words[n] == nullptr);
    for (int i = 0; i < n; ++i) {
        check(words[i] >= begin && words[i] <= end);
        get_special_index(words[i]);
        translate(words[i]);
    }
    return 0;
}
