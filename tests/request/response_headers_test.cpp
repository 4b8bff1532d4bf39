/*
 * Checks the header lines written to an output stream, and the escaping that makes a command's
 * metacharacters plain text for the shell. Each header case runs a callback on a stream that
 * collects into a string and compares every byte. The escaping is checked twice: first as text
 * against a table, then by running commands in a fresh folder and looking at which files appear
 * there.
 */
#include "request/response_headers.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/case_printing.h"

#include "request/output.h"
#include "support/allocation_failure.h"

namespace {

namespace fs = std::filesystem;

// ---- header lines ----

struct HeaderCase {
    const char                *label;
    // Makes the calls under test; a case may send more than one header.
    std::function<void(OutputStream &)> send;
    std::string_view           expected;  // every byte written
};

void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.label; }

class HeaderLines : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLines, WriteOneLineAndTheEmptyLine)
{
    std::string sink;
    OutputStream out;
    OutputBuffer buffer;
    output_to_memory(out, buffer.bytes, sink);
    GetParam().send(out);
    // Brings what still waits in the buffer into the string; comparing before this could miss
    // bytes.
    output_flush(out);
    EXPECT_EQ(sink, GetParam().expected) << GetParam().label;
}

// Each carriage return or newline in a value becomes one space, so "\r\n" gives two and a value
// cannot start a header of its own. Every call closes with its own empty line, so two calls in a
// row give two blocks, not one block of two lines.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderLines, ::testing::Values(
    HeaderCase{"location", [](OutputStream &out) { send_location_header(out, "/docs/a.gif?x=1"); },
               "Location: /docs/a.gif?x=1\n\n"},
    HeaderCase{"status", [](OutputStream &out) { send_status_header(out, 404, "Not Found"); },
               "Status: 404 Not Found\n\n"},
    HeaderCase{"negative status", [](OutputStream &out) { send_status_header(out, INT_MIN, ""); },
               "Status: -2147483648 \n\n"},
    HeaderCase{"content type", [](OutputStream &out) { send_content_type_header(out, "text/html"); },
               "Content-type: text/html\n\n"},
    HeaderCase{"empty content type", [](OutputStream &out) { send_content_type_header(out, ""); },
               "Content-type: \n\n"},
    HeaderCase{"accented text unchanged", [](OutputStream &out) { send_content_type_header(out, "text/plain; \xe1\xe8"); },
               "Content-type: text/plain; \xe1\xe8\n\n"},
    HeaderCase{"line ends in a location",
               [](OutputStream &out) { send_location_header(out, "/a\r\nSet-Cookie: id=1\n\nbody"); },
               "Location: /a  Set-Cookie: id=1  body\n\n"},
    HeaderCase{"line ends in a reason", [](OutputStream &out) { send_status_header(out, 200, "OK\rX: y"); },
               "Status: 200 OK X: y\n\n"},
    HeaderCase{"two headers in a row",
               [](OutputStream &out) { send_status_header(out, 302, "Found"); send_location_header(out, "/x"); },
               "Status: 302 Found\n\nLocation: /x\n\n"}));

// ---- the escaped command text ----

struct EscapeCase {
    std::string_view command;
    std::string_view escaped;
};

void PrintTo(const EscapeCase &c, std::ostream *os) { *os << shown(c.command); }

class EscapedText : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapedText, QuotesEveryShellMetacharacter)
{
    // The view does not promise a closing zero, so it goes through a string, which lives until the
    // call has returned.
    std::unique_ptr<char[]> escaped = escape_command(std::string(GetParam().command).c_str());
    // Stops here on null, because the next line reads through the pointer.
    ASSERT_NE(escaped, nullptr);
    EXPECT_EQ(std::string_view(escaped.get()), GetParam().escaped) << GetParam().command;
}

// Metacharacters get a backslash, including a backslash already there: "a\;b" becomes "a\\\;b". A
// newline is put in single quotes instead, since the shell drops a backslash and newline together.
// Spaces stay as they are and still separate arguments.
INSTANTIATE_TEST_SUITE_P(Cases, EscapedText, ::testing::Values(
    EscapeCase{"dir;del x|more", "dir\\;del x\\|more"},
    EscapeCase{"a\\;b", "a\\\\\\;b"},
    EscapeCase{"", ""},
    EscapeCase{"ls -l /tmp/x.txt %=+,:@", "ls -l /tmp/x.txt %=+,:@"},
    EscapeCase{"a && b", "a \\&\\& b"},
    EscapeCase{"$(x) `y`", "\\$\\(x\\) \\`y\\`"},
    EscapeCase{"&;`'\"|*?~<>^()[]{}$\\#!",
               "\\&\\;\\`\\'\\\"\\|\\*\\?\\~\\<\\>\\^\\(\\)\\[\\]\\{\\}\\$\\\\\\#\\!"},
    EscapeCase{"a\nb\n", "a'\n'b'\n'"},
    EscapeCase{"\xe1\xe8\r\t", "\xe1\xe8\r\t"}));

// ---- what the interpreter does with it ----

// A fresh folder for the files the commands make, removed afterwards.
class EscapedCommand : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in place, hence the writable string, which afterwards holds the
    // real path.
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "escaped.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // The command with each {F} replaced by a path in the folder.
    std::string in_folder(std::string command) const
    {
        // Starts over from the front after each replacement, which ends as long as the folder's
        // own path does not contain {F}.
        for (std::size_t at; (at = command.find("{F}")) != std::string::npos;)
            command.replace(at, 3, (folder / "F").string());
        return command;
    }

    // Runs the command, keeping the interpreter's complaints about unknown
    // commands off the test output.
    static int run_quietly(const std::string &command)
    {
        // Descriptor 2 itself is switched, because the shell is a separate process and inherits
        // descriptors. The saved copy is put back before returning, or later test output would be
        // lost.
        int saved = dup(STDERR_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        int result = run_escaped_command(command.c_str());
        dup2(saved, STDERR_FILENO);
        close(null);
        close(saved);
        return result;
    }

    int run(const std::string &command) const { return run_quietly(in_folder(command)); }

    // A set, because the order in which a folder lists its entries is not specified.
    std::set<std::string> files() const
    {
        std::set<std::string> names;
        for (const fs::directory_entry &entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path folder;
};

TEST_F(EscapedCommand, NoTextRunsASecondCommandOrRedirects)
{
    // Every text tries to get "touch" or a redirection to act by way of a separator, a
    // substitution, a group or a newline. Those with a backslash already in place would succeed if
    // just the character after it were escaped: "\;" would become "\\;", a literal backslash and a
    // working separator.
    const char *const attempts[] = {
        "a;touch {F}",      "a\\;touch {F}",   "a && touch {F}", "a || touch {F}",
        "a | touch {F}",    "a & touch {F}",   "$(touch {F})",   "`touch {F}`",
        "a > {F}",          "a >> {F}",        "a\ntouch {F}",   "a\\\ntouch {F}",
        "a;\ntouch {F}",    "(touch {F})",     "{ touch {F}; }", "a $(touch {F}) b",
        "a '$(touch {F})'", "a \"`touch {F}`\"",
    };
    for (const char *attempt : attempts) {
        // The result is ignored, as the command "a" need not exist; what counts is that no file
        // appears.
        run(attempt);
        EXPECT_TRUE(files().empty()) << "escaped form of \"" << attempt << "\" made a file";
    }
}

TEST_F(EscapedCommand, RunsOneCommandWithMetacharactersAsLiteralArguments)
{
    const char *const names[] = {"a;b", "a|b", "a&b", "a\nb", "$(x)", "`x`", "a>b",
                                 "'q'", "\"q\"", "*", "a\\b", "#c", "!x", "~", "[x]"};
    for (const char *name : names) {
        fs::path file = folder / name;
        EXPECT_EQ(run("touch " + file.string()), 0) << name;
        // The name must arrive unchanged and as one argument: "*" is not expanded and "a;b" is not
        // split.
        EXPECT_EQ(files(), std::set<std::string>{name}) << name;
        // The names were collected beforehand, so removing files does not disturb a running
        // listing. The folder has to be empty for the next name.
        for (const std::string &made : files())
            fs::remove(folder / made);
    }
}

TEST_F(EscapedCommand, PassesTheRunnersResultBack)
{
    // The result is a wait status and not the exit code, so 3 has to be taken out with the macros.
    int result = run("exit 3");
    ASSERT_TRUE(WIFEXITED(result));
    EXPECT_EQ(WEXITSTATUS(result), 3);
    EXPECT_EQ(run(""), 0);  // the empty command succeeds
}

TEST_F(EscapedCommand, RunsNothingWhenTheCopyCannotBeMade)
{
    // Built before the guard, because making this string may allocate as well; under the guard the
    // first allocation is meant to be the escaped copy.
    std::string command = in_folder("touch {F}");
    int result = 0;
    {
        FailingAllocation guard(0);
        result = run_quietly(command);
    }
    // Without the copy the call gives -1 and does not fall back to running the command unescaped.
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(files().empty());
}

}  // namespace
