// The command line the windowed updater hands to the self-update context, and the restart test.
#include "app/updater_command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_support.h"

namespace dorevodar {
namespace {

// Each case feeds an argv to updaterCommandLine, which drops the first element and joins the rest
// with one blank each. An empty argv and an argv holding only the program name therefore both give
// an empty string.
TEST(UpdaterCommandLine, JoinsTheArgumentsAfterTheProgramNameWithSingleBlanks) {
    struct Case {
        std::vector<const char*> argv;
        std::u16string expected;
    };
    // An empty argument still gets its separator. For example, "a  b", "" and "c" join as "a  b" +
    // " " + "" + " " + "c", which leaves two blanks before the c.
    const Case cases[] = {
        {{"Tollane.exe"}, u""},
        {{}, u""},
        {{"Tollane.exe", "--self-resume", "T1", "1", "2", "3"}, u"--self-resume T1 1 2 3"},
        {{"Tollane.exe", "--self-resume"}, u"--self-resume"},
        // Arguments are joined as they are, blanks inside them included.
        {{"Tollane.exe", "a  b", "", "c"}, u"a  b  c"},
        {{"Tollane.exe", "更新"}, u"更新"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::utf8(c.expected));
        EXPECT_EQ(updaterCommandLine(c.argv), c.expected);
    }
}

// The last argument holds bytes that are not valid UTF-8, so the call throws the patch error
// compared here instead of returning a line.
TEST(UpdaterCommandLine, RefusesArgumentsThatAreNotUtf8) {
    const std::vector<const char*> argv = {"Tollane.exe", "--self-resume", "\xff\xfe"};
    EXPECT_EQ(testing::patchErrorOf([&] { updaterCommandLine(argv); }), "自更新重启参数无效。");
}

// isRestartedCommandLine is true only when the line starts with one of the two restart words
// followed directly by a blank. A leading blank, other letter case, a longer word or a missing
// blank each give false.
TEST(UpdaterCommandLine, OnlyTheExactRestartWordsWithTheirBlankMarkARestart) {
    struct Case {
        std::u16string_view commandLine;
        bool restarted;
    };
    const Case cases[] = {
        {u"--self-resume T1 1 2 3", true},   {u"--self-recovered - 0 0 1", true},
        {u"--self-resume ", true},           {u"--self-resume", false},
        {u"--self-recovered", false},        {u"--self-resumeX 1", false},
        {u" --self-resume T1 1 2 3", false}, {u"--Self-Resume T1 1 2 3", false},
        {u"x --self-resume T1", false},      {u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::utf8(c.commandLine));
        EXPECT_EQ(isRestartedCommandLine(c.commandLine), c.restarted);
    }
}

}  // namespace
}  // namespace dorevodar
