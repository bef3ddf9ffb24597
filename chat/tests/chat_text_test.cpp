// Escape translation, alternative cutting and script splitting: pure text,
// checked byte for byte.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat.h"
#include "chat/tests/chat_fixture.h"

namespace {

// Each row gives one input and what tstr leaves in the buffer in each mode. The modes differ only
// in backslash commands such as \K, \c, \d, \l and \p: send mode keeps them with their backslash,
// and expect mode reduces each to its letter.
struct tstr_row {
    const char *in;
    std::string send;    // result in send mode
    std::string expect;  // result in expect mode
};

// Octal escapes take every digit. "\101" is 65, an A. "\1011" is 521, and 521 - 2*256 = 9, a tab.
// An escape whose value is 0 becomes the two characters backslash N rather than ending the text. A
// caret value of 0 does end it.
const tstr_row kTstrRows[] = {
    {"plain", "plain", "plain"},
    {"a\"b\"", "ab", "ab"},
    {"^M^C", "\r\x03", "\r\x03"},
    {"ab^@cd", "ab", "ab"},  // a control value of 0 ends the text
    {"x^", "x^", "x^"},      // a caret with nothing after it stays
    {"a\\\nb", "ab", "ab"},
    {"\\r\\n\\b\\s\\t", "\r\n\b \t", "\r\n\b \t"},
    {"a\\-b", "a\\-b", "a\\-b"},
    {"\\K\\c\\d\\l\\p\\\\", "\\K\\c\\d\\l\\p\\\\", "Kcdlp\\"},
    {"\\101", "A", "A"},
    {"\\1011", "\t", "\t"},  // all digits count, modulo 256
    {"\\0x", "\\Nx", "\\Nx"},
    {"\\400", "\\N", "\\N"},  // 256 is a NUL as well
    {"\\134", "\\\\", "\\"},
    {"\\534d", "\\\\d", "\\d"},  // a backslash by value never starts a command
    {"\\x\\\"", "x\"", "x\""},
    {"ab\\", "ab", "ab"},
    {"", "", ""},
};

// tstr works in place on buf. Reading back through c_str stops at the first NUL that tstr wrote.
// The size check holds every result to no more than its input, because the buffer is never grown.
TEST(Tstr, TranslatesEveryEscapeInBothModes) {
    for (const tstr_row &r : kTstrRows) {
        // 1 is send mode and 0 is expect mode. Each mode gets a fresh copy of the input, because
        // tstr overwrites its argument.
        for (int send : {1, 0}) {
            std::string buf = r.in;
            tstr(send, buf.data());
            std::string got(buf.c_str());
            EXPECT_EQ(got, send ? r.send : r.expect) << "input \"" << r.in << "\" send=" << send;
            EXPECT_LE(got.size(), std::string(r.in).size());
        }
    }
}

// skip writes a terminator over the first dash that has no backslash before it and returns the
// text after that dash. A trailing lone backslash escapes nothing, so such a row has no rest.
TEST(Skip, CutsAtTheFirstUnescapedDash) {
    struct row {
        const char *in;
        const char *head;
        const char *rest;  // null: no dash
    };
    const row rows[] = {
        {"abc-def-ghi", "abc", "def-ghi"}, {"a\\-b-c", "a\\-b", "c"}, {"abc", "abc", nullptr},
        {"abc\\", "abc\\", nullptr},       {"-x", "", "x"},          {"a-", "a", ""},
    };
    for (const row &r : rows) {
        std::string buf = r.in;
        // rest points into buf, so it is only valid while buf lives.
        char *rest = skip(buf.data());
        EXPECT_STREQ(buf.c_str(), r.head) << r.in;
        if (r.rest)
            EXPECT_STREQ(rest, r.rest) << r.in;
        else
            EXPECT_EQ(rest, nullptr) << r.in;
    }
}

TEST(ChatSplit, WordsQuotesAndBlanks) {
    struct row {
        const char *script;
        std::vector<std::string> words;
    };
    const row rows[] = {
        {"TIMEOUT 10 \"\" ATZ OK", {"TIMEOUT", "10", "", "ATZ", "OK"}},
        {"  a\t\tb  ", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"\"a\"xyz b", {"a", "b"}},      // text after a closing quote is dropped
        {"a\\ b", {"a\\", "b"}},         // a backslash does not protect a blank
        {"\"a\\\"b\" c", {"a\\\"b", "c"}},  // nor is an escaped quote the end
        {"\"\"", {""}},
        {"   ", {}},
    };
    for (const row &r : rows) {
        std::string buf = r.script;
        // One slot more than CHAT_MAX_WORDS, because the word list ends with a null after its last
        // word, as the final check expects.
        char *words[CHAT_MAX_WORDS + 1];
        int n = chat_split(buf.data(), words);
        ASSERT_EQ(n, static_cast<int>(r.words.size())) << r.script;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(words[i], r.words[i]) << r.script << " word " << i;
        EXPECT_EQ(words[n], nullptr);
    }
}

// Each malformed row must make chat_split return -1 and also leave the given message at "err"
// level in the log.
TEST(ChatSplit, QuotingErrorsAreLogged) {
    struct row {
        const char *script;
        const char *message;
    };
    const row rows[] = {
        {"OK ab\"c", "Quote not at begin of string in chat."},
        {"\"a\"\"b\"", "Quote not at begin of string in chat."},
        {"OK \"abc", "Unterminated quote in chat."},
        {"\"abc\\\"", "Unterminated quote in chat."},
    };
    for (const row &r : rows) {
        chatfix::LogSink log;
        std::string buf = r.script;
        char *words[CHAT_MAX_WORDS + 1];
        EXPECT_EQ(chat_split(buf.data(), words), -1) << r.script;
        EXPECT_TRUE(log.has("err", r.message)) << r.script;
    }
}

// The assertions need CHAT_MAX_WORDS to be 127. Words 1 to 126 split normally. The 127th slot
// keeps w127 and everything after it, including the trailing blank.
TEST(ChatSplit, TheLastWordTakesTheRestOfTheScript) {
    std::string script;
    for (int i = 1; i <= 130; ++i)
        script += "w" + std::to_string(i) + " ";
    char *words[CHAT_MAX_WORDS + 1];
    ASSERT_EQ(chat_split(script.data(), words), CHAT_MAX_WORDS);
    EXPECT_STREQ(words[125], "w126");
    EXPECT_STREQ(words[126], "w127 w128 w129 w130 ");
    EXPECT_EQ(words[127], nullptr);
}

// TIMEOUT, WAIT and STATUS map to 0, 1 and 2. Lowercase, an extra letter, the empty word and
// ordinary expect text all give -1.
TEST(GetSpecialIndex, ExactCaseSensitiveLookup) {
    EXPECT_EQ(get_special_index("TIMEOUT"), 0);
    EXPECT_EQ(get_special_index("WAIT"), 1);
    EXPECT_EQ(get_special_index("STATUS"), 2);
    for (const char *w : {"timeout", "WAITS", "", "OK"})
        EXPECT_EQ(get_special_index(w), -1) << w;
}

}  // namespace
