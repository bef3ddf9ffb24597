// The script runner on a real pty: splitting, special words and the words
// that reach the line.
#include <cstring>

#include "chat/tests/chat_fixture.h"

namespace {

using ScriptTest = chatfix::ChatLine;

// Each row runs modemtalk once, with a fresh record and chat_timeout reset to 10.
struct script_row {
    const char *script;
    const char *line_in;   // queued on the line before the run
    int result;
    int timeout_after;     // chat_timeout afterwards (starts at 10)
    const char *level;     // a message the run must log, or null
    const char *message;
    const char *line_out;  // what the far end receives
};

// A TIMEOUT without a value fails, since it needs two words. TIMEOUT "" sets the limit to 0. A
// special word in a send position, as in OK TIMEOUT, goes out as text. STATUS a b uses up three
// words and does nothing, and WAIT accepts only DCD.
const script_row kScriptRows[] = {
    {"TIMEOUT 5", "", 0, 5, nullptr, nullptr, ""},
    {"TIMEOUT", "", -1, 10, "debug", "Special chat word TIMEOUT is missing parameter(s)", ""},
    {"TIMEOUT abc \"\" X", "", 0, 10, "debug", "set_chat_timeout: bad integer abc", "X\r"},
    {"TIMEOUT 5x \"\" X", "", 0, 10, "debug", "set_chat_timeout: bad integer 5x", "X\r"},
    {"TIMEOUT -3 \"\" X", "", 0, 10, "debug", "set_chat_timeout: negative timeout -3", "X\r"},
    {"TIMEOUT 99999999999", "", 0, 10, "debug", "set_chat_timeout: bad integer 99999999999", ""},
    {"TIMEOUT \"\"", "", 0, 0, nullptr, nullptr, ""},
    {"STATUS a", "", -1, 10, "debug", "Special chat word STATUS is missing parameter(s)", ""},
    {"STATUS a b \"\" X", "", 0, 10, "debug",
     "chatarray: special word: STATUS, index: 2, code: 2, req. words: 3", "X\r"},
    {"OK TIMEOUT", "OK", 0, 10, "debug", "chatarray: 2 words", "TIMEOUT\r"},
    {"\"\" \"a  b\" \"\" STATUS", "", 0, 10, nullptr, nullptr, "a  b\rSTATUS\r"},
    {"\"\" X \"\" WAIT", "", 0, 10, nullptr, nullptr, "X\rWAIT\r"},
    {"OK", "OK", 0, 10, "debug", "chat_expect - got it", ""},
    {"WAIT XYZ", "", -1, 10, "debug", "special_chat_wait: bad wait parameter: XYZ", ""},
    {"\"\" X \"\" ab\"c", "", -1, 10, "err", "Quote not at begin of string in chat.", ""},
    {"\"\" X \"\" \"abc", "", -1, 10, "err", "Unterminated quote in chat.", ""},
};

TEST_F(ScriptTest, SpecialWordsAndSendsTable) {
    chat_send_delay = 0;
    for (const script_row &r : kScriptRows) {
        chatfix::LogSink own;
        chat_timeout = 10;
        pty.clear();
        if (*r.line_in) {
            pty.send(r.line_in);
            ASSERT_TRUE(harness::wait_for([&] { return chatfix::queued(fd) > 0; }));
        }
        // A zeroed record gives chat_expect a capture area on every row.
        auth_info_t *ai = new auth_info_t{};
        EXPECT_EQ(modemtalk(fd, r.script, ai), r.result) << r.script;
        delete ai;
        EXPECT_EQ(chat_timeout, r.timeout_after) << r.script;
        if (r.message) {
            EXPECT_TRUE(own.has(r.level, r.message)) << r.script << ": " << r.message;
        }
        // The | written on the chat side arrives after all the sent bytes, so got() holds exactly
        // what the run sent.
        ASSERT_EQ(write(fd, "|", 1), 1);
        ASSERT_TRUE(pty.expect("|")) << r.script;
        EXPECT_EQ(pty.got(), std::string(r.line_out) + "|") << r.script;
    }
}

TEST_F(ScriptTest, QuotingErrorStopsBeforeAnythingRuns) {
    // Splitting fails at the quote inside x" before any word runs, so TIMEOUT 3 is not applied and
    // chatarray logs nothing.
    EXPECT_EQ(modemtalk(fd, "TIMEOUT 3 \"\" ATZ OK x\"", nullptr), -1);
    EXPECT_EQ(chat_timeout, 10);
    EXPECT_FALSE(log.has("debug", "chatarray: 5 words"));
    EXPECT_EQ(pty.drain(300), 0u);
}

TEST_F(ScriptTest, EmptyOrNullScriptDoesNothing) {
    EXPECT_EQ(modemtalk(fd, nullptr, nullptr), 0);
    EXPECT_EQ(modemtalk(fd, "", nullptr), 0);
    // A null or empty script returns before allocating or logging.
    EXPECT_TRUE(log.empty());
}

TEST_F(ScriptTest, CallersTextIsNotChanged) {
    const char text[] = "\"\" \"a b\" \"\" X";
    char script[sizeof text];
    memcpy(script, text, sizeof text);
    chat_send_delay = 0;
    EXPECT_EQ(modemtalk(fd, script, nullptr), 0);
    // modemtalk splits a copy, so the quotes and blanks of the caller's text survive.
    EXPECT_STREQ(script, text);
}

TEST_F(ScriptTest, FailedExpectStopsTheScriptAndCaptureLandsInTheRecord) {
    chat_send_delay = 0;
    auth_info_t *ai = new auth_info_t{};
    pty.send("CONNECT 33600\r\n");
    ASSERT_TRUE(harness::wait_for([&] { return chatfix::queued(fd) == 15; }));
    // TIMEOUT 1 applies, CONNECT@ captures 33600 and the empty send writes a CR; then NOCARRIER
    // times out and X is never sent.
    EXPECT_EQ(modemtalk(fd, "TIMEOUT 1 CONNECT@ \"\" NOCARRIER X", ai), -1);
    EXPECT_STREQ(ai->chat_capture, "33600");
    EXPECT_TRUE(log.has("debug", "chat_expect(NOCARRIER): timeout"));
    EXPECT_TRUE(pty.expect("\r"));
    pty.drain(200);
    EXPECT_EQ(pty.got(), "\r");  // X was never sent
    delete ai;
}

TEST_F(ScriptTest, FailedAllocationIsLogged) {
    chat_alloc = chatfix::no_memory;
    // The copy of the script fails to allocate, so nothing is split or sent.
    EXPECT_EQ(modemtalk(fd, "\"\" ATZ", nullptr), -1);
    EXPECT_TRUE(log.has("crit", "malloc: Cannot allocate memory"));
}

}  // namespace
