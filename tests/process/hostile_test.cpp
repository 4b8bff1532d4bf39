// Hostile requests and documents, each run through the built program with
// the exact response and exit status it must give: the longest variables a
// program can be given, megabyte bodies full of fields, header bytes in the
// server's variables, lines at the edges of a read piece, directives with
// hundreds of words, documents of random bytes, and a page that cannot be
// read.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/case_printing.h"

#include "process/run_gateway.h"
#include "support/bar_entries.h"

namespace {

// The default bar of a gateway in script_dir, each link ending with link.
std::string bar(const std::string &script_dir, const std::string &link, bool english = false)
{
    std::string out = std::string("<HR><EM><A HREF=https://tessaline.cz/>Tessaline</A></EM> - <B>") +
                      (english ? "select encoding of czech characters:" : "volba k&oacute;dov&aacute;n&iacute;:") +
                      "</B> <BR>\n";
    out += bar_links(script_dir, link, false, "=");
    return out + "<HR>";
}

std::string repeat(const std::string &text, std::size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    while (times--)
        out += text;
    return out;
}

const std::string html = "Content-Type: text/html\n\n";
const std::string page_bar = bar("/cgi-bin", "/page.html");

// A line of length bytes that ends with "<!--NOCODE-->", then a line with
// CP1250 Š: it stays 8A if the directive was seen, and becomes A9 if a piece
// boundary cut it.
std::string nocode_line(std::size_t length)
{
    return std::string(length - 13, 'a') + "<!--NOCODE-->\n";
}

struct HostileCase {
    const char    *name;
    CgiEnvironment env;       // over a GET of /page.html through to88592.exe
    std::string    body;      // standard input
    std::string    document;  // the content of /page.html
    std::string    expected;  // every byte of standard output
    int            status;
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

std::string test_name(const ::testing::TestParamInfo<HostileCase> &info)
{
    return info.param.name;
}

class Hostile : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/tessaline-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void put(const std::string &path, const std::string &content)
    {
        std::ofstream(root + path, std::ios::binary) << content;
    }

    CgiEnvironment usual() const
    {
        return {{"REQUEST_METHOD", "GET"},         {"SERVER_NAME", "localhost"},
                {"SERVER_PORT", "8080"},           {"SCRIPT_NAME", "/cgi-bin/to88592.exe"},
                {"PATH_INFO", "/page.html"},       {"PATH_TRANSLATED", root + "/page.html"}};
    }

    std::string root;
};

TEST_P(Hostile, GivesItsExactResponse)
{
    const HostileCase &c = GetParam();
    put("/page.html", c.document);
    put("/logo.gif", "GIF89a");
    CgiEnvironment env = usual();
    for (const auto &[name, value] : c.env)
        env[name] = value == "<logo>" ? root + "/logo.gif" : value;
    GatewayResult r = run_gateway("to88592.exe", env, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.errors, "");
    // Responses run to megabytes: report sizes and the first difference, not both texts.
    auto mine = std::mismatch(r.output.begin(), r.output.end(), c.expected.begin(), c.expected.end()).first;
    EXPECT_TRUE(r.output == c.expected)
        << r.output.size() << " bytes instead of " << c.expected.size() << ", differing from byte "
        << (mine - r.output.begin()) << ": "
        << r.output.substr(static_cast<std::size_t>(mine - r.output.begin()), 80);
}

const std::string form = "application/x-www-form-urlencoded";
// Linux hands a program no environment string over 128 KB, "NAME=" and its
// zero included, so no web server can pass a longer query string than this.
constexpr std::size_t longest_query = 128 * 1024 - sizeof "QUERY_STRING=";
const std::string long_folder = "/" + std::string(64 * 1024, 'c');
const std::string pseudo_random = [] {
    // Every byte value, zero and 0xFF included, in an order of no pattern.
    std::string bytes;
    std::uint32_t state = 12345;
    while (bytes.size() < 256 * 1024) {
        state = state * 1103515245u + 12345u;
        bytes += static_cast<char>(state >> 23);
    }
    return bytes;
}();

INSTANTIATE_TEST_SUITE_P(Requests, Hostile, ::testing::Values(
    HostileCase{"TheLongestQueryFullOfFields", {{"QUERY_STRING", repeat("a=1&", longest_query / 4)}}, "",
                "ok\n", html + "ok\n", 0},
    HostileCase{"TheLongestQueryFullOfPlaceholdersInARedirect",
                {{"SCRIPT_NAME", "/cgi-bin/toMAC.exe"}, {"PATH_INFO", "/logo.gif"}, {"PATH_TRANSLATED", "<logo>"},
                 {"QUERY_STRING", repeat("__CHARSET__", longest_query / 11) + "x"}}, "", "",
                "Status: 301 Moved permanently\nLocation: http://localhost:8080/logo.gif?" +
                    repeat("MAC", longest_query / 11) + "x\n\n", 0},
    HostileCase{"AMegabyteBodyOfEmptyFields",
                {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "1048576"}},
                repeat("=&", 524288), "ok\n", html + "ok\n", 0},
    HostileCase{"AMegabyteBodyOfEscapes",
                {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "1048576"}},
                "v=" + repeat("%e8", 349524) + "++", "ok\n", html + "ok\n", 0},
    HostileCase{"HeaderBytesInTheServerNameAndPort",
                {{"SERVER_NAME", "evil\r\nSet-Cookie: a=1"}, {"SERVER_PORT", "80 \"<'>`\x7f"},
                 {"PATH_INFO", "/logo.gif"}, {"PATH_TRANSLATED", "<logo>"}}, "", "",
                "Status: 301 Moved permanently\n"
                "Location: http://evil%0D%0ASet-Cookie:%20a=1:80%20%22%3C%27%3E%60%7F/logo.gif\n\n", 0},
    HostileCase{"A64KScriptFolderInEveryLink", {{"SCRIPT_NAME", long_folder + "/to88592.exe"}}, "",
                "<!--BAR-->\n", html + bar(long_folder, "/page.html") + "\n", 0},
    HostileCase{"A64KScriptCodeIsABadCodeName",
                {{"SCRIPT_NAME", "/cgi-bin/to" + std::string(64 * 1024, 'z') + ".exe"}}, "", "<!--BAR-->\n",
                "Status: 404 Not Found\nContent-type: text/html\n\n<HTML><BODY><H3>Tessaline: Bad code name</H3></BODY></HTML>\n"
                "Bad script name " + cgi_bin_dir() + "/to88592.exe - no valid code name.\n", 0},
    // The whole 64 KB code is the text every link renames, so the links are the usual ones.
    HostileCase{"A64KScriptCodeOfCodeNames",
                {{"SCRIPT_NAME", "/cgi-bin/to" + repeat("88592", 13108) + ".exe"}}, "", "<!--BAR-->\n",
                html + page_bar + "\n", 0}),
    test_name);

INSTANTIATE_TEST_SUITE_P(Documents, Hostile, ::testing::Values(
    // 510 and 511 bytes are one piece; the directive at the end of 512 and
    // 1023 bytes is cut by the boundary after 511 and after 1022 bytes.
    HostileCase{"ALineOf510Bytes", {}, "", nocode_line(510) + "\x8a\n", html + nocode_line(510) + "\x8a\n", 0},
    HostileCase{"ALineOf511Bytes", {}, "", nocode_line(511) + "\x8a\n", html + nocode_line(511) + "\x8a\n", 0},
    HostileCase{"ALineOf512Bytes", {}, "", nocode_line(512) + "\x8a\n", html + nocode_line(512) + "\xa9\n", 0},
    HostileCase{"ALineOf1023Bytes", {}, "", nocode_line(1023) + "\x8a\n", html + nocode_line(1023) + "\xa9\n", 0},
    // A CR as the 511th byte ends the piece; its LF comes alone in the next.
    HostileCase{"ACarriageReturnAtThePieceEnd", {}, "",
                "<!--BAR-->\r\n" + std::string(510, 'a') + "\r\n\x8a\r\n",
                html + page_bar + "\r\n" + std::string(510, 'a') + "\r\n\xa9\r\n", 0},
    // 300 words in one piece: 200 "E" and 100 empty ones from a run of spaces.
    HostileCase{"ABarOfThreeHundredWordsInOnePiece", {}, "",
                "<!--BAR" + repeat(" E", 200) + std::string(100, ' ') + "-->\n",
                html + bar("/cgi-bin", "/page.html", true) + "\n", 0},
    // 300 words that no piece holds whole: the directive is seen in none.
    HostileCase{"ABarOfThreeHundredWordsOverPieces", {}, "",
                "<!--BAR" + repeat(" SHORT", 300) + "-->\n",
                html + "<!--BAR" + repeat(" SHORT", 300) + "-->\n", 0},
    HostileCase{"ABarAsTheLastBytesWithoutALineFeed", {}, "", "x\n<!--BAR-->", html + "x\n" + page_bar, 0}),
    test_name);

// UTF-8 in and out: every shape of malformed sequence, characters cut by
// every piece end, and documents of nothing but lead or continuation bytes.
const std::string utf8_html = "Content-Type: text/html; charset=UTF-8\n\n";
const std::string from_utf8 = "<!--MYCHARSET=UTF-8-->\n";
const CgiEnvironment to_utf8 = {{"SCRIPT_NAME", "/cgi-bin/toUTF8.exe"}};
// Truncated, overlong, surrogates, above U+10FFFF, lone continuations,
// bytes that begin nothing; 34 bytes, none part of a well-formed sequence.
const std::string malformed = "\xc3\xe2\x82\xf0\x9f\x98" "a" "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf"
                              "\xed\xa0\x80\xed\xbf\xbf\xf4\x90\x80\x80\x80\xbf\xc1\xf5\xf8\xfe\xff" "b";
const std::string malformed_as_spaces = std::string(6, ' ') + "a" + std::string(26, ' ') + "b";
const std::string emoji = "\xf0\x9f\x98\x80";

INSTANTIATE_TEST_SUITE_P(Utf8, Hostile, ::testing::Values(
    HostileCase{"MalformedUtf8InEveryShapeToLatin2", {}, "", from_utf8 + malformed + "\n",
                html + from_utf8 + malformed_as_spaces + "\n", 0},
    HostileCase{"MalformedUtf8InEveryShapeToUtf8", to_utf8, "", from_utf8 + malformed + "\n",
                utf8_html + from_utf8 + malformed_as_spaces + "\n", 0},
    HostileCase{"MalformedUtf8AsTheLastBytes", to_utf8, "", from_utf8 + "x\xf0\x9f\x98",
                utf8_html + from_utf8 + "x   ", 0},
    // 511 is 4 * 127 + 3: each piece end cuts a character at another place.
    HostileCase{"CharactersCutByEveryPieceEndToUtf8", to_utf8, "", from_utf8 + repeat(emoji, 65536) + "\n",
                utf8_html + from_utf8 + repeat(emoji, 65536) + "\n", 0},
    HostileCase{"CharactersCutByEveryPieceEndToLatin2", {}, "", from_utf8 + repeat("\xc5\xa1" + emoji, 40000),
                html + from_utf8 + repeat("\xb9 ", 40000), 0},
    HostileCase{"AMegabyteOfLeadBytes", to_utf8, "", from_utf8 + std::string(1 << 20, '\xf0'),
                utf8_html + from_utf8 + std::string(1 << 20, ' '), 0},
    HostileCase{"AMegabyteOfContinuationBytes", {}, "", from_utf8 + std::string(1 << 20, '\x80'),
                html + from_utf8 + std::string(1 << 20, ' '), 0},
    HostileCase{"AMegabyteOfCp1250LettersToUtf8", to_utf8, "", std::string(1 << 20, '\xe8'),
                utf8_html + repeat("\xc4\x8d", 1 << 20), 0}),
    test_name);

// The bytes of a text that well-formed UTF-8 does not explain: the first
// that begins no sequence, or npos. Written out here rather than taken from
// the program.
std::size_t first_malformed(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        std::size_t length = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                           : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return i;
        std::uint32_t c = b & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return i;
            c = c << 6 | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return i;
        i += length;
    }
    return std::string::npos;
}

// The bytes below 0x80 but for spaces, which stand for bytes with no character.
std::string plain_bytes(const std::string &text)
{
    std::string out;
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x80 && c != ' ')
            out += c;
    return out;
}

std::size_t characters_in(const std::string &utf8)
{
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Random bytes through the UTF-8 gateway, read as CP1250 and as UTF-8: the
// output is well-formed UTF-8 and keeps every byte below 0x80 in order. Read
// as CP1250, each byte is one character; read as UTF-8, the output is the
// input with bytes above 0x7F blanked, never moved.
TEST(HostileInput, RandomBytesComeOutAsWellFormedUtf8KeepingEveryPlainByte)
{
    char name[] = "/tmp/tessaline-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    std::string root = name;
    for (bool declared : {false, true}) {
        std::string document = (declared ? "<!--MYCHARSET=UTF-8-->\n" : "") + pseudo_random;
        std::ofstream(root + "/r.txt", std::ios::binary) << document;
        GatewayResult r = run_gateway("toUTF8.exe", {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/toUTF8.exe"},
                                                     {"PATH_TRANSLATED", root + "/r.txt"}});
        ASSERT_EQ(r.status, 0) << declared;
        const std::string header = "Content-Type: text/plain; charset=UTF-8\n\n";
        ASSERT_EQ(r.output.substr(0, header.size()), header) << declared;
        std::string body = r.output.substr(header.size());
        EXPECT_EQ(first_malformed(body), std::string::npos) << declared;
        EXPECT_TRUE(plain_bytes(body) == plain_bytes(document)) << declared;
        if (!declared) {
            EXPECT_EQ(characters_in(body), document.size());
            continue;
        }
        ASSERT_EQ(body.size(), document.size());
        std::size_t blanked = 0;
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (body[i] != document[i]) {
                ASSERT_EQ(body[i], ' ') << i;
                ASSERT_GE(static_cast<unsigned char>(document[i]), 0x80) << i;
                ++blanked;
            }
        }
        EXPECT_GT(blanked, 0u);
    }
    std::filesystem::remove_all(root);
}

TEST(HostileInput, RandomBytesKeepTheirLengthZerosAndPlainBytesWhenConverted)
{
    ASSERT_EQ(pseudo_random.find("<!--"), std::string::npos);  // no directive by chance
    ASSERT_EQ(pseudo_random.find("__CHARSET__"), std::string::npos);
    char name[] = "/tmp/tessaline-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    std::string root = name;
    std::ofstream(root + "/r.txt", std::ios::binary) << pseudo_random;
    for (const BarEntry &entry : bar_entries) {
        const std::string code(entry.code);
        GatewayResult r = run_gateway("to" + code + ".exe",
                                      {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/to" + code + ".exe"},
                                       {"PATH_TRANSLATED", root + "/r.txt"}});
        ASSERT_EQ(r.status, 0) << code;
        const std::string header = "Content-Type: text/plain\n\n";
        ASSERT_EQ(r.output.substr(0, header.size()), header) << code;
        std::string body = r.output.substr(header.size());
        ASSERT_EQ(body.size(), pseudo_random.size()) << code;
        std::size_t changed = 0;
        for (std::size_t i = 0; i < body.size(); ++i) {
            unsigned char in = static_cast<unsigned char>(pseudo_random[i]);
            unsigned char out = static_cast<unsigned char>(body[i]);
            if (in < 0x80) {
                ASSERT_EQ(out, in) << code << " at " << i;
            } else {
                ASSERT_NE(out, 0) << code << " at " << i;
            }
            changed += in != out;
        }
        // Served as written only in its own encoding; CP1250's 0xFF, for one, is
        // no letter and becomes a space in every other.
        if (code == "CP1250")
            EXPECT_EQ(body, pseudo_random);
        else
            EXPECT_GT(changed, 0u) << code;
    }
    std::filesystem::remove_all(root);
}

// Even root is refused a page once it is another user, as a web server's
// CGI programs are; the refusal is "Not Found", as for a page that does not
// exist. As root, the gateway is run from a child of this test that has
// become nobody, and its result comes back through a pipe. The program is a
// copy in the test's own folder, which nobody can reach wherever the build
// tree lies (a home folder of mode 0700 would hide the build's).
TEST(HostileInput, APageWithoutReadPermissionIsNotFound)
{
    char name[] = "/tmp/tessaline-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    std::string root = name;
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    std::ofstream(root + "/secret.html") << "secret\n";
    ASSERT_EQ(chmod((root + "/secret.html").c_str(), 0), 0);
    std::filesystem::copy_file(cgi_bin_dir() + "/to88592.exe", root + "/to88592.exe");
    ASSERT_EQ(chmod((root + "/to88592.exe").c_str(), 0755), 0);
    auto run = [&root] {
        return run_program(root + "/to88592.exe", {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/to88592.exe"},
                                                   {"PATH_TRANSLATED", root + "/secret.html"}});
    };
    GatewayResult r{"", "", -1};
    if (geteuid() != 0) {
        r = run();
    } else {
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(result[0]);
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(1);
            GatewayResult child = run();
            std::string report = std::to_string(child.status) + "\n" + std::to_string(child.errors.size()) +
                                 "\n" + child.errors + child.output;
            _exit(write(result[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1);
        }
        close(result[1]);
        std::string report;
        char chunk[4096];
        for (ssize_t n; (n = read(result[0], chunk, sizeof chunk)) > 0;)
            report.append(chunk, static_cast<std::size_t>(n));
        close(result[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become nobody";
        std::size_t first = report.find('\n'), second = report.find('\n', first + 1);
        ASSERT_NE(second, std::string::npos);
        r.status = std::stoi(report.substr(0, first));
        std::size_t errors = std::stoul(report.substr(first + 1, second - first - 1));
        r.errors = report.substr(second + 1, errors);
        r.output = report.substr(second + 1 + errors);
    }
    std::filesystem::remove_all(root);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.output, "Status: 404 Not Found\nContent-type: text/html\n\n<H1>Not Found</H1>\n"
                        "The requested object does not exist on this server. \n"
                        "The link you followed is either outdated, inaccurate, or the server\n"
                        "has been instructed not to let you have it.");
}

// A named pipe in the document tree, with no writer: opening it to read must
// not wait for one. Nothing can be read from it, so the page is empty.
TEST(HostileInput, ANamedPipeAsThePageDoesNotHang)
{
    char name[] = "/tmp/tessaline-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    std::string root = name;
    ASSERT_EQ(mkfifo((root + "/pipe.html").c_str(), 0644), 0);
    GatewayResult r = run_gateway("to88592.exe", {{"REQUEST_METHOD", "GET"},
                                                  {"SCRIPT_NAME", "/cgi-bin/to88592.exe"},
                                                  {"PATH_TRANSLATED", root + "/pipe.html"}});
    std::filesystem::remove_all(root);
    EXPECT_EQ(r.status, 0);  // -1 when it had to be killed
    EXPECT_EQ(r.output, html);
}

// The reader goes away before the response is written: the web server has
// closed the program's standard output. The program is started as a web
// server starts it, with SIGPIPE at its default action, and must still end
// the run normally, with status 0, rather than be killed by the signal.
TEST(HostileInput, AReaderThatHasGoneAwayEndsTheRunWithStatusZero)
{
    char name[] = "/tmp/tessaline-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    std::string root = name;
    std::ofstream(root + "/page.html") << repeat("P\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2\n", 20000);
    std::string program = cgi_bin_dir() + "/to88592.exe";
    std::string script = "SCRIPT_NAME=/cgi-bin/to88592.exe", method = "REQUEST_METHOD=GET",
                path = "PATH_TRANSLATED=" + root + "/page.html";
    char *argv[] = {program.data(), nullptr};
    char *envp[] = {script.data(), method.data(), path.data(), nullptr};

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    close(out[0]);  // nobody will ever read the response
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[1]);
        std::signal(SIGPIPE, SIG_DFL);  // as a web server leaves it, whatever this test process does
        execve(program.c_str(), argv, envp);
        _exit(127);
    }
    close(out[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::filesystem::remove_all(root);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Standard output is a terminal whose other side has gone: every write fails
// with EIO. That is no reader going away (EPIPE, status 0) but a page cut
// short by a failing descriptor, and the run ends as a failure.
TEST(HostileInput, EioOnTheOutputEndsTheRunAsAFailure)
{
    char name[] = "/tmp/tessaline-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    std::string root = name;
    std::ofstream(root + "/page.html") << "P\xf8\xedli\x9a\n";
    std::string program = cgi_bin_dir() + "/to88592.exe";
    std::string script = "SCRIPT_NAME=/cgi-bin/to88592.exe", method = "REQUEST_METHOD=GET",
                path = "PATH_TRANSLATED=" + root + "/page.html";
    char *argv[] = {program.data(), nullptr};
    char *envp[] = {script.data(), method.data(), path.data(), nullptr};

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    close(master);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(terminal, 1);
        close(terminal);
        execve(program.c_str(), argv, envp);
        _exit(127);
    }
    close(terminal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::filesystem::remove_all(root);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
