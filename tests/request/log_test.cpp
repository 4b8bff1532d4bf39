// The error log's lines: the gateway's name, the request's path and the
// reason, every byte of the request escaped, cut at fixed lengths; and when
// they are written at all.
#include "request/log.h"

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "request/request.h"
#include "support/case_printing.h"

namespace {

// Formats one line as a real caller would, into a buffer of the largest size. The text is cut out
// by the returned length, not by a closing zero, and copied because the buffer is local.
std::string line_for(std::string_view script, std::string_view path, LogReason reason, int error = 0)
{
    RequestEnv request{};
    request.script_name = script;
    request.path_info = path;
    std::array<char, max_log_line_bytes> room;
    std::size_t length = format_log_line(room.data(), request, reason, error);
    EXPECT_LE(length, max_log_line_bytes);
    return std::string(room.data(), length);
}

// One row of the table. The texts are owned strings because one path contains a zero byte, which a
// plain C string could not carry.
struct LineCase {
    // Also becomes part of the test's name, so it may hold just letters, digits and underscores.
    std::string name;
    std::string script;
    std::string path;
    LogReason   reason;
    // An errno value whose system text is added after the reason; with 0 the line ends at the
    // reason.
    int         error;
    std::string line;
};

// Without this, GoogleTest would print the bytes of the struct when a case fails.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class LogLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLines, NameTheGatewayThePathAndTheReason)
{
    const LineCase &c = GetParam();
    EXPECT_EQ(line_for(c.script, c.path, c.reason, c.error), c.line);
}

// The gateway's name is what follows the last slash of the script, or all of it when there is
// none. Quotes, backslashes, control bytes and bytes from 0x7f up become "\x" and two lower-case
// digits, so a newline turns into "\x0a" and a path cannot start a second line or close its own
// quotes. The byte count of 15 keeps the zero byte in its path. The error texts are compared word
// for word, so they depend on the system's wording.
INSTANTIATE_TEST_SUITE_P(Cases, LogLines, ::testing::Values(
    LineCase{"Missing", "/cgi-bin/to88592.exe", "/docs/a.html", LogReason::not_found, 0,
             "tessaline: \"to88592.exe\" \"/docs/a.html\": not found"},
    LineCase{"OutsideTheTrees", "/cgi-bin/toCP1250.exe", "/ven/a.html", LogReason::outside_trees, 0,
             "tessaline: \"toCP1250.exe\" \"/ven/a.html\": refused: outside the document trees"},
    LineCase{"HiddenName", "/cgi-bin/toMAC.exe", "/.git/config.txt", LogReason::hidden_name, 0,
             "tessaline: \"toMAC.exe\" \"/.git/config.txt\": refused: a name beginning with \".\""},
    LineCase{"CannotOpen", "/cgi-bin/toASCII.exe", "/a.html", LogReason::cannot_open, EACCES,
             "tessaline: \"toASCII.exe\" \"/a.html\": cannot open: Permission denied"},
    LineCase{"NotAFile", "/to88592.exe", "/fifo.html", LogReason::not_a_file, 0,
             "tessaline: \"to88592.exe\" \"/fifo.html\": refused: not a plain file"},
    LineCase{"ReadFailed", "/cgi-bin/to88592.exe", "/a.html", LogReason::read_failed, EIO,
             "tessaline: \"to88592.exe\" \"/a.html\": read failed: Input/output error"},
    LineCase{"WriteFailed", "/cgi-bin/to88592.exe", "/a.html", LogReason::write_failed, EPIPE,
             "tessaline: \"to88592.exe\" \"/a.html\": write failed: Broken pipe"},
    LineCase{"WriteFailedWithoutErrno", "/cgi-bin/to88592.exe", "/a.html", LogReason::write_failed, 0,
             "tessaline: \"to88592.exe\" \"/a.html\": write failed"},
    LineCase{"NoSlashInTheScript", "to88592.exe", "/a.html", LogReason::not_found, 0,
             "tessaline: \"to88592.exe\" \"/a.html\": not found"},
    LineCase{"NothingNamed", "", "", LogReason::not_found, 0, "tessaline: \"\" \"\": not found"},
    LineCase{"AForgedLine", "/cgi-bin/to88592.exe", "/a.html\ntessaline: \"to88592.exe\" \"/b\": not found",
             LogReason::not_found, 0,
             "tessaline: \"to88592.exe\" \"/a.html\\x0atessaline: \\x22to88592.exe\\x22 \\x22/b\\x22: not found\":"
             " not found"},
    LineCase{"ControlAndHighBytes", "/cgi-bin/to88592.exe", std::string("/\r\t\x1b[31m\x7f\x80\xff\\ \x00z", 15),
             LogReason::not_found, 0,
             "tessaline: \"to88592.exe\" \"/\\x0d\\x09\\x1b[31m\\x7f\\x80\\xff\\x5c \\x00z\": not found"},
    LineCase{"AnEscapedGatewayName", "/cgi-bin/to\"x\n.exe", "/a.html", LogReason::not_found, 0,
             "tessaline: \"to\\x22x\\x0a.exe\" \"/a.html\": not found"}),
    [](const auto &info) { return info.param.name; });

// A detail (already escaped by whoever gives it) follows the reason, cut at
// its limit; the longest request and the longest detail still fit the room.
TEST(LogDetails, FollowTheReasonAndAreCutAtTheirLimit)
{
    RequestEnv request{};
    request.script_name = "/cgi-bin/to88592.exe";
    request.path_info = "/a.html";
    std::array<char, max_log_line_bytes> room;
    std::size_t length = format_log_line(room.data(), request, LogReason::setting_refused, 0,
                                         "TESSALINE_LOG cannot be \"x\": it takes on or off");
    EXPECT_EQ(std::string(room.data(), length), "tessaline: \"to88592.exe\" \"/a.html\": a setting keeps its default: "
                                                "TESSALINE_LOG cannot be \"x\": it takes on or off");
    const std::string prefix = "tessaline: \"to88592.exe\" \"/a.html\": a setting keeps its default: ";
    // Exactly at the limit, one byte over it, and a megabyte: all three must end in the same
    // number of "d"s.
    for (std::size_t bytes : {max_log_detail_bytes, max_log_detail_bytes + 1, std::size_t{1} << 20}) {
        length = format_log_line(room.data(), request, LogReason::setting_refused, 0, std::string(bytes, 'd'));
        EXPECT_EQ(std::string(room.data(), length), prefix + std::string(max_log_detail_bytes, 'd')) << bytes;
    }
    // Newlines and quotes each grow to four bytes when escaped, which makes these inputs as costly
    // as they can be.
    std::string longest_path(1 << 20, '\n'), longest_name(1 << 16, '"');
    std::string script = "/cgi-bin/" + longest_name;
    request.script_name = script;
    request.path_info = longest_path;
    length = format_log_line(room.data(), request, LogReason::no_index, EIO, std::string(1 << 20, 'd'));
    std::string line(room.data(), length);
    EXPECT_LE(length, max_log_line_bytes);
    // Name and path are cut on their own, so however long they are, the reason, the error text and
    // the detail still follow, in that order.
    EXPECT_TRUE(line.ends_with(": not found: the folder holds none of its index files: Input/output error: " +
                               std::string(max_log_detail_bytes, 'd')));
}

// Lengths in bytes of the request, before escaping.
struct CutCase {
    std::size_t path_bytes;
    std::size_t name_bytes;
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << "path " << c.path_bytes << ", name " << c.name_bytes; }

class LongRequests : public ::testing::TestWithParam<CutCase> {};

// Every byte escaped to four: the longest line there can be.
TEST_P(LongRequests, AreCutAtTheirLimitsAndMarked)
{
    const CutCase &c = GetParam();
    std::string path(c.path_bytes, '\n');
    std::string name(c.name_bytes, '"');
    // The folder in front is dropped from the script, so the name's limit counts just the bytes
    // after the last slash.
    std::string line = line_for("/cgi-bin/" + name, path, LogReason::read_failed, EIO);
    // Builds the expected quoted text. The limit counts bytes before escaping, and the mark "..."
    // stands after the closing quote: 3 newlines under a limit of 2 would give two "\x0a", the
    // quote and then the dots.
    auto quoted = [](std::size_t bytes, std::size_t limit, const char *escape) {
        std::string text = "\"";
        for (std::size_t i = 0; i < std::min(bytes, limit); ++i)
            text += escape;
        return text + (bytes > limit ? "\"..." : "\"");
    };
    EXPECT_EQ(line, "tessaline: " + quoted(c.name_bytes, max_logged_name_bytes, "\\x22") + " " +
                        quoted(c.path_bytes, max_logged_path_bytes, "\\x0a") +
                        ": read failed: Input/output error");
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// One byte below the path's limit, both at their limits, both one over, and both far over. The
// mark must first show up at one over.
INSTANTIATE_TEST_SUITE_P(Limits, LongRequests, ::testing::Values(
    CutCase{max_logged_path_bytes - 1, 1}, CutCase{max_logged_path_bytes, max_logged_name_bytes},
    CutCase{max_logged_path_bytes + 1, max_logged_name_bytes + 1}, CutCase{1 << 20, 1 << 16}));

// Global because the sink is a plain function that cannot capture anything; each case has to clear
// it before logging.
std::vector<std::string> collected;  // the lines the sink below was given

// Keeps a copy of the line, since a view lasts no longer than the text behind it.
void collect(void *, LogReason, std::string_view line)
{
    collected.emplace_back(line);
}

// One combination of the three inputs that decide. Without a sink nothing is written; otherwise
// "on" and "off" win, and an unset setting falls back to the front end's default.
struct SwitchCase {
    std::string name;
    bool        sink;        // the front end gives a sink
    bool        by_default;  // the front end logs unless told not to
    LogSetting  setting;     // TESSALINE_LOG
    bool        written;
};

void PrintTo(const SwitchCase &c, std::ostream *os) { *os << c.name; }

class LogSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(LogSwitch, WritesAsTheFrontEndAndTheSettingSay)
{
    const SwitchCase &c = GetParam();
    // The list outlives a case, so lines of the case before would be counted here.
    collected.clear();
    const RequestLog log{c.sink ? collect : nullptr, nullptr, c.by_default};
    RequestEnv request{};
    request.script_name = "/cgi-bin/to88592.exe";
    request.path_info = "/a.html";
    // The question and the logging itself are both held to the same expected answer, so they
    // cannot drift apart unnoticed.
    EXPECT_EQ(logging_wanted(log, c.setting), c.written);
    log_failure(log, c.setting, request, LogReason::not_found, 0);
    // Compares the whole list, so a line written twice fails as surely as a missing one.
    EXPECT_EQ(collected, c.written ? std::vector<std::string>{"tessaline: \"to88592.exe\" \"/a.html\": not found"}
                                   : std::vector<std::string>{});
}

// CgiUnset and ServerUnset differ in nothing but the default, and give opposite results. The last
// case has both the default and the setting in favour, and still writes nothing for want of a
// sink.
INSTANTIATE_TEST_SUITE_P(Cases, LogSwitch, ::testing::Values(
    SwitchCase{"CgiUnset", true, false, LogSetting::unset, false},
    SwitchCase{"CgiOn", true, false, LogSetting::on, true},
    SwitchCase{"CgiOff", true, false, LogSetting::off, false},
    SwitchCase{"ServerUnset", true, true, LogSetting::unset, true},
    SwitchCase{"ServerOn", true, true, LogSetting::on, true},
    SwitchCase{"ServerOff", true, true, LogSetting::off, false},
    SwitchCase{"NoSinkEvenWhenOn", false, true, LogSetting::on, false}),
    [](const auto &info) { return info.param.name; });

}  // namespace
