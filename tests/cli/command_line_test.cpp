// The program's own words (--help, --version, the usage when started bare)
// against the requests and FastCGI starts that must never see them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/run_command.h"

namespace {

// What a request with no script name gets: the page every non-request must keep getting.
const std::string &cgi_page_for_no_script()
{
    static const std::string page = [] {
        CommandRun run;
        run.env = {{"GATEWAY_INTERFACE", "CGI/1.1"}};
        return run_command(run).output;
    }();
    return page;
}

bool is_usage(const std::string &text)
{
    return text.starts_with("usage: tessaline convert ") && text.find("tessaline render ") != std::string::npos &&
           text.find("tessaline --fastcgi ") != std::string::npos &&
           text.find("tessaline --help | --version") != std::string::npos;
}

enum class Answer { usage_out, usage_err, version, cgi_page };

struct WordsCase {
    const char                        *name;
    std::vector<std::string>           args;
    std::map<std::string, std::string> env;
    bool                               terminal;  // standard input a terminal
    Answer                             answer;
};

const std::map<std::string, std::string> cgi = {{"GATEWAY_INTERFACE", "CGI/1.1"}};

const WordsCase words_cases[] = {
    {"HelpByHand", {"--help"}, {}, false, Answer::usage_out},
    {"HelpOnATerminal", {"--help"}, {}, true, Answer::usage_out},
    {"VersionByHand", {"--version"}, {}, false, Answer::version},
    {"BareOnATerminal", {}, {}, true, Answer::usage_err},
    {"HelpUnderCgiIsAQuery", {"--help"}, cgi, false, Answer::cgi_page},
    {"VersionUnderCgiIsAQuery", {"--version"}, cgi, true, Answer::cgi_page},
    {"BareUnderCgiOnATerminal", {}, cgi, true, Answer::cgi_page},
    {"BareFromAPipe", {}, {}, false, Answer::cgi_page},
    {"HelpAfterAnotherWord", {"x", "--help"}, {}, false, Answer::cgi_page},
    {"HelpInAnotherCase", {"--HELP"}, {}, false, Answer::cgi_page},
};

class OwnWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(OwnWordsTest, AnswersAsTheCommandLineAndStandardInputSay)
{
    const WordsCase &c = GetParam();
    ASSERT_NE(cgi_page_for_no_script().find("Bad code name"), std::string::npos);
    CommandRun run = command_with(c.args);
    run.env = c.env;
    run.input_terminal = c.terminal;
    CommandResult result = run_command(run);
    switch (c.answer) {
    case Answer::usage_out:
        EXPECT_TRUE(is_usage(result.output)) << result.output;
        EXPECT_EQ(result.errors, "");
        EXPECT_EQ(result.status, 0);
        break;
    case Answer::usage_err:
        EXPECT_EQ(result.output, "");
        EXPECT_TRUE(is_usage(result.errors)) << result.errors;
        EXPECT_EQ(result.status, 2);
        break;
    case Answer::version:
        EXPECT_EQ(result.output, "tessaline " TESSALINE_VERSION "\n");
        EXPECT_EQ(result.errors, "");
        EXPECT_EQ(result.status, 0);
        break;
    case Answer::cgi_page:
        EXPECT_EQ(result.output, cgi_page_for_no_script());
        EXPECT_EQ(result.errors, "");
        EXPECT_EQ(result.status, 0);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Words, OwnWordsTest, ::testing::ValuesIn(words_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A gateway run by hand from a terminal, its request in the environment,
// still serves the page rather than the usage.
TEST(OwnWords, AGatewayRunByHandOnATerminalServesItsPage)
{
    ScratchFolder folder;
    std::string page = folder.put("a.html", "<p>\x9A</p>\n");
    CommandRun run;
    run.env = {{"SCRIPT_NAME", "/cgi-bin/to88592.exe"}, {"PATH_TRANSLATED", page}};
    run.input_terminal = true;
    CommandResult result = run_command(run);
    EXPECT_EQ(result.output, "Content-Type: text/html\n\n<p>\xB9</p>\n");
    EXPECT_EQ(result.status, 0);
}

// The words go to a terminal or a file; one that cannot be written fails the run.
TEST(OwnWords, AnOutputThatCannotBeWrittenFailsTheRun)
{
    CommandRun run = command_with({"--help"});
    run.output_file = "/dev/full";
    EXPECT_EQ(run_command(run).status, 1);
}

}  // namespace
