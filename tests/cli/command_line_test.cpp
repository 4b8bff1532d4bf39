// The program's own words (--help, --version, the usage when started bare)
// against the requests and FastCGI starts that must never see them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/run_command.h"

namespace {

// What a request with no script name gets from the CGI program.
const std::string &cgi_page_for_no_script()
{
    static const std::string page = [] {
        CommandRun run;
        run.program = cgi_program_path();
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

enum class Answer { usage_out, usage_err, version, refusal, cgi_page };

struct WordsCase {
    const char                        *name;
    bool                               cgi_program;  // the gateway names' program, not the command
    std::vector<std::string>           args;
    std::map<std::string, std::string> env;
    bool                               terminal;  // standard input a terminal
    Answer                             answer;
};

const std::map<std::string, std::string> cgi = {{"GATEWAY_INTERFACE", "CGI/1.1"}};

// The command answers its own words and refuses to run under a web server;
// the CGI program never reads its arguments: a web server may hand the
// words of a query over as them.
const WordsCase words_cases[] = {
    {"HelpByHand", false, {"--help"}, {}, false, Answer::usage_out},
    {"HelpOnATerminal", false, {"--help"}, {}, true, Answer::usage_out},
    {"VersionByHand", false, {"--version"}, {}, false, Answer::version},
    {"BareOnATerminal", false, {}, {}, true, Answer::usage_err},
    {"BareFromAPipe", false, {}, {}, false, Answer::usage_err},
    {"HelpAfterAnotherWord", false, {"x", "--help"}, {}, false, Answer::usage_err},
    {"HelpInAnotherCase", false, {"--HELP"}, {}, false, Answer::usage_err},
    {"HelpUnderCgiIsRefused", false, {"--help"}, cgi, false, Answer::refusal},
    {"BareUnderCgiIsRefused", false, {}, cgi, true, Answer::refusal},
    {"FastcgiUnderCgiIsRefused", false, {"--fastcgi", "127.0.0.1:9"}, cgi, false, Answer::refusal},
    {"GatewayHelpUnderCgiIsAQuery", true, {"--help"}, cgi, false, Answer::cgi_page},
    {"GatewayVersionUnderCgiIsAQuery", true, {"--version"}, cgi, true, Answer::cgi_page},
    {"GatewayHelpByHandIsAQueryToo", true, {"--help"}, {}, true, Answer::cgi_page},
};

class OwnWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(OwnWordsTest, AnswersAsTheProgramAndItsCommandLineSay)
{
    const WordsCase &c = GetParam();
    ASSERT_NE(cgi_page_for_no_script().find("Bad code name"), std::string::npos);
    CommandRun run = command_with(c.args);
    if (c.cgi_program)
        run.program = cgi_program_path();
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
    case Answer::refusal:
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.errors.find("a web server started the command as a CGI program"), std::string::npos)
            << result.errors;
        EXPECT_EQ(result.status, 1);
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
// serves its page.
TEST(OwnWords, AGatewayRunByHandOnATerminalServesItsPage)
{
    ScratchFolder folder;
    std::string page = folder.put("a.html", "<p>\x9A</p>\n");
    CommandRun run;
    run.program = cgi_program_path();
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
