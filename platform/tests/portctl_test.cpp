// The administrator's tool as a person runs it: load, show, and what a bad
// file or a bad command line gets.
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"

namespace {

using harness::read_file;
using harness::write_file;

// Holds the wait status that harness::run reports, decoded by exit_code, and the text it gathered
// from the tool into out.
struct ToolRun {
    int status;
    std::string out;
};

// The tool's path from harness::bin goes first, so args are passed as the tool's own arguments:
// {"show", "3"} runs it as `portctl show 3`.
ToolRun portctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv{harness::bin("portctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun r;
    r.status = harness::run(argv, &r.out, 0);
    return r;
}

// Gives -1 when the tool did not end normally, so a run ended by a signal never matches an
// expected code of 0 or 1.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// A good file loads and shows on both the full and the one-port listing. Then a file whose speed
// is "96OO", written with letters O, must be refused with code 1 and a message naming the file and
// line, the key and the value.
TEST(Portctl, LoadsShowsAndKeepsTheAreaOnABadFile) {
    harness::TestArea ta;
    std::string good = ta.dir + "/good.ini";
    write_file(good, "[area]\ndb_dir = /var/tmp\n\n[port 3]\ntty_name = ttyS3\nalias = core-rtr\nline_type = 1\n");

    ToolRun load = portctl({"load", good});
    ASSERT_EQ(exit_code(load.status), 0) << load.out;
    ToolRun show = portctl({"show"});
    ASSERT_EQ(exit_code(show.status), 0) << show.out;
    EXPECT_NE(show.out.find("ttyS3"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("core-rtr"), std::string::npos) << show.out;
    ToolRun one = portctl({"show", "3"});
    EXPECT_EQ(exit_code(one.status), 0);
    EXPECT_NE(one.out.find("tty_name = ttyS3"), std::string::npos) << one.out;

    // The area's bytes are taken before the refused load, so any partial write it made shows up as
    // a difference.
    std::string before = read_file(ta.area);
    std::string bad = ta.dir + "/bad.ini";
    write_file(bad, "[port 3]\ntty_name = ttyS3\nspeed = 96OO\n");
    ToolRun refused = portctl({"load", bad});
    EXPECT_EQ(exit_code(refused.status), 1);
    EXPECT_NE(refused.out.find("bad.ini:3"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("speed"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("96OO"), std::string::npos) << refused.out;
    EXPECT_EQ(read_file(ta.area), before) << "a refused file changed the area";
}

// The five command lines are: no arguments, an unknown command, load with no file, show with port
// 40, and show with a word. Each must fail and must print something.
TEST(Portctl, BadCommandLinesGetUsage) {
    harness::TestArea ta;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"frobnicate"}, {"load"}, {"show", "40"}, {"show", "x"}}) {
        ToolRun r = portctl(args);
        EXPECT_NE(exit_code(r.status), 0) << r.out;
        EXPECT_FALSE(r.out.empty()) << "no message for a bad command line";
    }
}
