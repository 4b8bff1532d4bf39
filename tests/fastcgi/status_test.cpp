// The status page's parts in this process: the board's counting and its
// lines for workers, the labels requests are counted under, and the page's
// exact text in both formats.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi.h"
#include "fastcgi/status.h"

namespace {

// The array is left uninitialised, so only the length that format_status returns says which bytes
// are page text; the string is built from those alone. The array has exactly
// max_status_page_bytes, so these tests also give the formatter no more room than that limit.
std::string page_of(const StatusSnapshot &snapshot, StatusFormat format)
{
    std::array<char, max_status_page_bytes> room;
    std::size_t length = format_status(room, snapshot, format);
    return std::string(room.data(), length);
}

// The counts go in by position, so they follow the order of outcome_names and gateway_labels. The
// outcomes add up to 29 and the gateways to 23; the difference is the 6 status pages, which belong
// to no gateway. The uptime is past what a signed 32-bit number holds, so a formatter that
// narrowed it would show.
StatusSnapshot known_counts()
{
    StatusSnapshot snapshot{};
    snapshot.by_outcome = {7, 1, 2, 0, 3, 1, 4, 5, 0, 6};
    snapshot.by_gateway = {0, 0, 9, 3, 0, 0, 2, 0, 1, 1, 7};
    snapshot.busy = 1;
    snapshot.idle = 3;
    snapshot.uptime_seconds = 4000000000;
    return snapshot;
}

// Compares the whole text, so a change in wording, line order or spacing fails here. The line
// "requests: 29" has no counterpart set in known_counts: it is the sum of the outcomes,
// 7+1+2+0+3+1+4+5+0+6. Counts of nought are printed too, which keeps the set of lines the same
// whatever has been served.
TEST(StatusPage, PlainTextOfKnownCounts)
{
    EXPECT_EQ(page_of(known_counts(), StatusFormat::plain),
              "uptime seconds: 4000000000\n"
              "busy workers: 1\n"
              "idle workers: 3\n"
              "requests: 29\n"
              "outcome document: 7\n"
              "outcome redirect: 1\n"
              "outcome not_found: 2\n"
              "outcome too_large: 0\n"
              "outcome bad_code_name: 3\n"
              "outcome chooser: 1\n"
              "outcome not_modified: 4\n"
              "outcome refused: 5\n"
              "outcome failed: 0\n"
              "outcome status: 6\n"
              "gateway toASCII.exe: 0\n"
              "gateway to88591.exe: 0\n"
              "gateway to88592.exe: 9\n"
              "gateway toCP1250.exe: 3\n"
              "gateway toKEYBCS2.exe: 0\n"
              "gateway toCP852.exe: 0\n"
              "gateway toKOI8CS.exe: 2\n"
              "gateway toMAC.exe: 0\n"
              "gateway toUTF8.exe: 1\n"
              "gateway towhichcode.exe: 1\n"
              "gateway other: 7\n");
}

// The same counts as on the plain page, but with no line for the sum of requests: a reader adds up
// the outcome samples itself. The gateway HELP text is split over two literals here only for
// width; on the page it is one line.
TEST(StatusPage, PrometheusTextOfKnownCounts)
{
    EXPECT_EQ(page_of(known_counts(), StatusFormat::prometheus),
              "# HELP tessaline_uptime_seconds Seconds since the FastCGI process started.\n"
              "# TYPE tessaline_uptime_seconds gauge\n"
              "tessaline_uptime_seconds 4000000000\n"
              "# HELP tessaline_workers Worker processes serving a request (busy) or waiting (idle).\n"
              "# TYPE tessaline_workers gauge\n"
              "tessaline_workers{state=\"busy\"} 1\n"
              "tessaline_workers{state=\"idle\"} 3\n"
              "# HELP tessaline_requests_total Requests answered, by outcome.\n"
              "# TYPE tessaline_requests_total counter\n"
              "tessaline_requests_total{outcome=\"document\"} 7\n"
              "tessaline_requests_total{outcome=\"redirect\"} 1\n"
              "tessaline_requests_total{outcome=\"not_found\"} 2\n"
              "tessaline_requests_total{outcome=\"too_large\"} 0\n"
              "tessaline_requests_total{outcome=\"bad_code_name\"} 3\n"
              "tessaline_requests_total{outcome=\"chooser\"} 1\n"
              "tessaline_requests_total{outcome=\"not_modified\"} 4\n"
              "tessaline_requests_total{outcome=\"refused\"} 5\n"
              "tessaline_requests_total{outcome=\"failed\"} 0\n"
              "tessaline_requests_total{outcome=\"status\"} 6\n"
              "# HELP tessaline_gateway_requests_total Requests answered through each gateway, by the "
              "encoding's own name.\n"
              "# TYPE tessaline_gateway_requests_total counter\n"
              "tessaline_gateway_requests_total{gateway=\"toASCII.exe\"} 0\n"
              "tessaline_gateway_requests_total{gateway=\"to88591.exe\"} 0\n"
              "tessaline_gateway_requests_total{gateway=\"to88592.exe\"} 9\n"
              "tessaline_gateway_requests_total{gateway=\"toCP1250.exe\"} 3\n"
              "tessaline_gateway_requests_total{gateway=\"toKEYBCS2.exe\"} 0\n"
              "tessaline_gateway_requests_total{gateway=\"toCP852.exe\"} 0\n"
              "tessaline_gateway_requests_total{gateway=\"toKOI8CS.exe\"} 2\n"
              "tessaline_gateway_requests_total{gateway=\"toMAC.exe\"} 0\n"
              "tessaline_gateway_requests_total{gateway=\"toUTF8.exe\"} 1\n"
              "tessaline_gateway_requests_total{gateway=\"towhichcode.exe\"} 1\n"
              "tessaline_gateway_requests_total{gateway=\"other\"} 7\n");
}

// The exposition format's pieces, taken off the front of a line.
bool take_name(std::string_view &line, std::string &name, bool colons)
{
    std::size_t n = 0;
    // A digit is allowed anywhere but in front, hence the flag for the first character. Colons are
    // for metric names only; take_labels passes false because a label name may not hold one.
    auto allowed = [&](char c, bool first) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colons && c == ':') ||
               (!first && c >= '0' && c <= '9');
    };
    while (n < line.size() && allowed(line[n], n == 0))
        ++n;
    // The name is copied before the view moves on. With no allowed character in front, n is 0:
    // name becomes empty, line stays where it was and the result is false.
    name = line.substr(0, n);
    line.remove_prefix(n);
    return n > 0;
}

// Takes the text off the front only if all of it is there. A failed take leaves line untouched,
// which is what lets parse_exposition try one kind of line after another on the same view.
bool take(std::string_view &line, std::string_view text)
{
    if (!line.starts_with(text))
        return false;
    line.remove_prefix(text.size());
    return true;
}

// {label="value",...}: a value with no quote, backslash or line feed, as ours are.
bool take_labels(std::string_view &line, std::string &labels)
{
    // Keeps the whole text from the brace on, so that the labels can be cut out once their end is
    // known. For {state="busy"} 1 that is 16 characters; 2 are left after the closing brace, so
    // the first 14 become labels.
    std::string_view start = line;
    // Labels are optional: without a brace this succeeds, takes nothing and leaves labels as the
    // caller had it, as for tessaline_uptime_seconds.
    if (!take(line, "{"))
        return true;
    // The body runs before the comma is looked for, so at least one label is required: "{}" fails,
    // and so does a comma with no label after it.
    do {
        std::string label;
        if (!take_name(line, label, false) || !take(line, "=\""))
            return false;
        // Stops at whichever of the three comes first. Only a quote ends the value properly; a
        // backslash or line feed before it, or no quote at all, refuses the line, since escapes
        // are not decoded here.
        std::size_t end = line.find_first_of("\"\\\n");
        if (end == std::string_view::npos || line[end] != '"')
            return false;
        line.remove_prefix(end + 1);
    } while (take(line, ","));
    if (!take(line, "}"))
        return false;
    labels = start.substr(0, start.size() - line.size());
    return true;
}

// Empty text is refused explicitly, because find_first_not_of finds nothing wrong with it. A sign,
// a decimal point or a timestamp after the number fails as well, so std::stoull below gets digits
// and nothing else.
bool all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// What a scraper reads: each family's HELP and TYPE before its samples,
// and every other line a sample "name{label="value",...} number". Gives the
// samples by their name and labels, or fails the test.
std::map<std::string, std::uint64_t> parse_exposition(const std::string &text)
{
    std::map<std::string, std::uint64_t> samples;
    std::set<std::string> helped, typed;
    std::string family, kind;
    std::istringstream lines(text);
    // Checked on the text as a whole, because std::getline returns a last line the same way with
    // or without its line feed.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is cut short";
    for (std::string whole; std::getline(lines, whole);) {
        // A view into whole that shrinks as pieces are taken off, while whole stays complete for
        // the failure messages.
        std::string_view line = whole;
        std::string name, labels;
        // The comment lines are tried first. The sample branch may take part of a line before it
        // fails, which does no harm: nothing after it reads the view, and the last branch reports
        // whole.
        if (take(line, "# HELP ")) {
            EXPECT_TRUE(take_name(line, name, true) && take(line, " ") && !line.empty()) << whole;
            EXPECT_TRUE(helped.insert(name).second) << "a second HELP: " << whole;
            // HELP opens a family, and the TYPE and samples that follow are held to its name until
            // the next HELP.
            family = name;
        } else if (take(line, "# TYPE ")) {
            EXPECT_TRUE(take_name(line, name, true) && take(line, " ")) << whole;
            EXPECT_TRUE(line == "counter" || line == "gauge") << whole;
            EXPECT_EQ(name, family) << "TYPE without its HELP: " << whole;
            EXPECT_TRUE(typed.insert(name).second) << "a second TYPE: " << whole;
            // What is left of the line after the name is the type itself; it is kept for the check
            // on the samples' names.
            kind = line;
        } else if (take_name(line, name, true) && take_labels(line, labels) && take(line, " ") &&
                   all_digits(line)) {
            // Together with the ban on a second HELP, this keeps the samples of a family in one
            // block.
            EXPECT_EQ(name, family) << "a sample outside its family: " << whole;
            // The family check alone would pass a sample standing between HELP and TYPE, since
            // HELP has already set the name; this one catches it.
            EXPECT_EQ(typed.count(name), 1u) << "a sample before its TYPE: " << whole;
            // Counters must have names ending in _total; gauges such as tessaline_workers are
            // exempt.
            EXPECT_TRUE(kind != "counter" || family.ends_with("_total")) << family;
            // The key is the name with its labels as written, for example
            // tessaline_workers{state="busy"}. emplace does not overwrite, so a repeated sample is
            // reported and the first value kept.
            EXPECT_TRUE(samples.emplace(name + labels, std::stoull(std::string(line))).second)
                << "a second sample: " << whole;
        } else {
            ADD_FAILURE() << "not an exposition line: " << whole;
        }
    }
    return samples;
}

// Fills each field with the largest value of its type, so the numbers are at their widest: 20
// digits for a 64-bit count, 10 for the workers, 19 for the uptime. A page that did not fit its
// room would lose its end and fail to parse or miss samples. Longer or additional labels need
// max_status_page_bytes to keep up, and this test shows whether it does.
TEST(StatusPage, PrometheusTextParsesWithEveryCountAtItsLargest)
{
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    StatusSnapshot snapshot{};
    snapshot.by_outcome.fill(most);
    snapshot.by_gateway.fill(most);
    snapshot.busy = std::numeric_limits<std::uint32_t>::max();
    snapshot.idle = std::numeric_limits<std::uint32_t>::max();
    snapshot.uptime_seconds = std::numeric_limits<std::int64_t>::max();
    std::map<std::string, std::uint64_t> samples = parse_exposition(page_of(snapshot, StatusFormat::prometheus));
    // The 3 are the uptime and the busy and idle workers. This has to come before the lookups
    // below, because operator[] on the map adds an entry for a key it does not find.
    EXPECT_EQ(samples.size(), 3 + outcome_count + gateway_label_count);
    // A missing sample reads as 0 here and so differs from the expected value.
    for (std::string_view outcome : outcome_names)
        EXPECT_EQ(samples["tessaline_requests_total{outcome=\"" + std::string(outcome) + "\"}"], most);
    for (std::string_view gateway : gateway_labels)
        EXPECT_EQ(samples["tessaline_gateway_requests_total{gateway=\"" + std::string(gateway) + "\"}"], most);
    EXPECT_EQ(samples["tessaline_uptime_seconds"], static_cast<std::uint64_t>(snapshot.uptime_seconds));
    // The plain page's last line is there whole too.
    EXPECT_TRUE(page_of(snapshot, StatusFormat::plain).ends_with("gateway other: 18446744073709551615\n"));
}

// Ties the parser to figures known beforehand, so that a mistake shared by the largest-value test
// and the parser does not go unseen. The values picked are all above nought, since a missing key
// would read as 0.
TEST(StatusPage, AKnownPageParses)
{
    std::map<std::string, std::uint64_t> samples =
        parse_exposition(page_of(known_counts(), StatusFormat::prometheus));
    EXPECT_EQ(samples["tessaline_workers{state=\"busy\"}"], 1u);
    EXPECT_EQ(samples["tessaline_workers{state=\"idle\"}"], 3u);
    EXPECT_EQ(samples["tessaline_requests_total{outcome=\"refused\"}"], 5u);
    EXPECT_EQ(samples["tessaline_gateway_requests_total{gateway=\"to88592.exe\"}"], 9u);
}

struct FormatCase {
    const char  *query;
    StatusFormat format;
};

// The parameter has to stand whole between ampersands, in this exact case and spelling: a longer
// name or value does not match, and %3D is not decoded to an equals sign. Anything unrecognised
// gives the plain page and not an error.
TEST(StatusPage, TheQueryChoosesTheFormat)
{
    const FormatCase cases[] = {
        {"", StatusFormat::plain},
        {"format=prometheus", StatusFormat::prometheus},
        {"a=1&format=prometheus&b", StatusFormat::prometheus},
        {"format=prometheus&", StatusFormat::prometheus},
        {"format=plain", StatusFormat::plain},
        {"format=prometheusx", StatusFormat::plain},
        {"xformat=prometheus", StatusFormat::plain},
        {"format=Prometheus", StatusFormat::plain},
        {"format%3Dprometheus", StatusFormat::plain},
        {"&&&", StatusFormat::plain},
    };
    for (const FormatCase &c : cases)
        EXPECT_EQ(status_format_of(c.query), c.format) << "query " << c.query;
}

struct LabelCase {
    const char *script_name;
    std::string_view label;
};

// The directory is ignored and aliases meet under one label, so toWin.exe is counted as
// toCP1250.exe. gateway_label_of gives an index into a fixed table, so text from a request does
// not reach the page: the name with a quote and a line feed goes under "other". The label syntax,
// written without escapes, depends on that.
TEST(StatusLabels, AScriptNameIsCountedUnderItsEncodingsGatewayName)
{
    const LabelCase cases[] = {
        {"/cgi-bin/to88592.exe", "to88592.exe"},
        {"/cgi-bin/toWin.exe", "toCP1250.exe"},
        {"/cgi-bin/toCP1250.exe", "toCP1250.exe"},
        {"/x/y/toUTF-8.exe", "toUTF8.exe"},
        {"toKOI8CS.exe", "toKOI8CS.exe"},
        {"/cgi-bin/towhichcode.exe", "towhichcode.exe"},
        {"/cgi-bin/tonothing.exe", "other"},
        {"/cgi-bin/to\"}\n# x.exe", "other"},
        {"", "other"},
    };
    for (const LabelCase &c : cases)
        EXPECT_EQ(gateway_labels[gateway_label_of(c.script_name)], c.label) << "script name " << c.script_name;
}

// The first encoding_count labels stand in the order of EncodingId, and their index is used for
// both. An encoding added or moved in one place must be added or moved in the other. The second
// check goes the way back, from the label as a script name to the same index.
TEST(StatusLabels, EachEncodingsLabelIsItsGatewayName)
{
    for (std::size_t i = 0; i < encoding_count; ++i) {
        auto id = static_cast<EncodingId>(i);
        EXPECT_EQ(gateway_labels[i], "to" + std::string(labels_of(id).code_name) + ".exe");
        EXPECT_EQ(gateway_label_of("/cgi-bin/" + std::string(gateway_labels[i])), i);
    }
}

// The rows are written by hand, so a new AnswerKind is checked only once it has a row here. The
// outcomes refused, failed and status are absent because no kind in this table maps to them.
TEST(StatusLabels, EveryAnswerKindHasItsOutcome)
{
    const std::pair<AnswerKind, std::string_view> kinds[] = {
        {AnswerKind::document, "document"},         {AnswerKind::redirect, "redirect"},
        {AnswerKind::not_found, "not_found"},       {AnswerKind::too_large, "too_large"},
        {AnswerKind::bad_code_name, "bad_code_name"}, {AnswerKind::chooser, "chooser"},
        {AnswerKind::not_modified, "not_modified"},
    };
    for (const auto &[kind, name] : kinds)
        EXPECT_EQ(outcome_names[static_cast<std::size_t>(outcome_of(kind))], name);
}

struct PathCase {
    std::string path;
    bool        valid;
};

// The limit includes the leading slash: a slash and max_status_path_bytes - 1 letters is the
// longest path accepted, and one letter more is refused. Also refused are a query or fragment
// mark, a space, control characters including 0x7F, and bytes beyond ASCII.
TEST(StatusPath, OnlyAPlainAbsolutePathUpToTheLimit)
{
    const PathCase cases[] = {
        {"/tessaline-status", true},
        {"/", true},
        {"/" + std::string(max_status_path_bytes - 1, 's'), true},
        {"/" + std::string(max_status_path_bytes, 's'), false},
        {"/" + std::string(100000, 's'), false},
        {"", false},
        {"tessaline-status", false},
        {"/status?full", false},
        {"/status#top", false},
        {"/sta tus", false},
        {"/status\n", false},
        {"/status\x7F", false},
        {"/stav\xC5\xAF", false},
    };
    for (const PathCase &c : cases)
        EXPECT_EQ(valid_status_path(c.path), c.valid) << "path of " << c.path.size() << " bytes: " << c.path;
}

// The options read from the words after --fastcgi unix:/run/t.sock, which
// they point into.
struct ParsedWords {
    // Must outlive the options and stay where it is, since they point into these strings. That is
    // why parse_words hands the struct out on the heap: its address does not change when the
    // pointer is passed on.
    std::vector<std::string> words;
    FastcgiOptions           options;
    OptionsResult            result;
};

std::unique_ptr<ParsedWords> parse_words(std::vector<std::string> words)
{
    auto parsed = std::make_unique<ParsedWords>();
    parsed->words = {"tessaline", "--fastcgi", "unix:/run/t.sock"};
    parsed->words.insert(parsed->words.end(), words.begin(), words.end());
    std::vector<char *> argv;
    // The pointers are collected only after the last word is in; another insertion could move the
    // strings and leave them dangling.
    for (std::string &word : parsed->words)
        argv.push_back(word.data());
    // Ends the array with a null pointer as main's argv does. The count passed on is that of the
    // words, so the null is not included in it.
    argv.push_back(nullptr);
    std::string_view complaint;
    parsed->result = parse_fastcgi_options(static_cast<int>(parsed->words.size()), argv.data(), false,
                                           parsed->options, complaint);
    return parsed;
}

// Covers the option with a value, at its greatest length, left out, without its value and with
// values that are refused. Workers given after the path are still read, which shows that the
// option takes just one word. Leaving it out gives an empty path and is no error.
TEST(StatusPath, TheOptionTakesAValidPathAndRefusesOthers)
{
    auto given = parse_words({"--status-path", "/tessaline-status", "--workers", "2"});
    ASSERT_EQ(given->result, OptionsResult::fastcgi);
    EXPECT_EQ(given->options.status_path, "/tessaline-status");
    EXPECT_EQ(given->options.workers, 2);
    auto longest = parse_words({"--status-path", "/" + std::string(max_status_path_bytes - 1, 's')});
    ASSERT_EQ(longest->result, OptionsResult::fastcgi);
    EXPECT_EQ(longest->options.status_path.size(), max_status_path_bytes);
    auto none = parse_words({});
    ASSERT_EQ(none->result, OptionsResult::fastcgi);
    EXPECT_EQ(none->options.status_path, "");
    EXPECT_EQ(parse_words({"--status-path"})->result, OptionsResult::bad);
    EXPECT_EQ(parse_words({"--status-path", "status"})->result, OptionsResult::bad);
    EXPECT_EQ(parse_words({"--status-path", "/" + std::string(max_status_path_bytes, 's')})->result,
              OptionsResult::bad);
}

// A board in this process's memory, as the shared one is laid out.
std::unique_ptr<StatusBoard> new_board(std::int64_t started = 0)
{
    // make_unique value-initialises the board; the tests below rely on counts that start at nought
    // and on no line being taken yet.
    auto board = std::make_unique<StatusBoard>();
    board->started = started;
    return board;
}

TEST(StatusBoard, CountsEachRequestByOutcomeAndGateway)
{
    auto board = new_board();
    count_request(*board, Outcome::document, 2);
    count_request(*board, Outcome::document, 2);
    count_request(*board, Outcome::refused, other_gateway);
    // An index one past the last label, for requests that have an outcome but no gateway.
    count_request(*board, Outcome::status, gateway_label_count);  // no gateway's
    StatusSnapshot snapshot = take_snapshot(*board, 0);
    EXPECT_EQ(snapshot.by_outcome[static_cast<std::size_t>(Outcome::document)], 2u);
    EXPECT_EQ(snapshot.by_outcome[static_cast<std::size_t>(Outcome::refused)], 1u);
    EXPECT_EQ(snapshot.by_outcome[static_cast<std::size_t>(Outcome::status)], 1u);
    EXPECT_EQ(snapshot.by_gateway[2], 2u);
    EXPECT_EQ(snapshot.by_gateway[other_gateway], 1u);
    // Four requests were counted but the gateways add up to 2 + 1 = 3, so the status page was not
    // put under some other label.
    std::uint64_t by_gateway = 0;
    for (std::uint64_t count : snapshot.by_gateway)
        by_gateway += count;
    EXPECT_EQ(by_gateway, 3u);
}

// The times are in nanoseconds. 999,999,999 after the start is still 0 seconds and one more makes
// 1; 3,605 s less the 5 s of the start gives 3600. The last case has a clock reading before the
// start, where plain division would give -4; the result is held at 0.
TEST(StatusBoard, UptimeInWholeSecondsNeverBelowNought)
{
    auto board = new_board(5'000'000'000);
    EXPECT_EQ(take_snapshot(*board, 5'000'000'000).uptime_seconds, 0);
    EXPECT_EQ(take_snapshot(*board, 5'999'999'999).uptime_seconds, 0);
    EXPECT_EQ(take_snapshot(*board, 6'000'000'000).uptime_seconds, 1);
    EXPECT_EQ(take_snapshot(*board, 3'605'000'000'000).uptime_seconds, 3600);
    EXPECT_EQ(take_snapshot(*board, 1).uptime_seconds, 0);
}

TEST(StatusBoard, WorkersBusyAndIdleAndEndedOnesForgotten)
{
    auto board = new_board();
    // Each join gives a pointer to the worker's own line in the board, and the worker reports
    // itself by setting busy there. A second join with the same pid finds the line it already has.
    BoardWorker *a = join_board(*board, 101);
    BoardWorker *b = join_board(*board, 102);
    BoardWorker *c = join_board(*board, 103);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(join_board(*board, 102), b) << "a worker has one line";
    b->busy = true;
    c->busy = true;
    StatusSnapshot snapshot = take_snapshot(*board, 0);
    EXPECT_EQ(snapshot.busy, 2u);
    EXPECT_EQ(snapshot.idle, 1u);

    // 103 was killed mid-request; its replacement takes a line, not busy.
    const pid_t live[] = {101, 102};
    // Frees the lines whose pid is not in the list, here that of 103, so c no longer stands for a
    // worker. Of the two left, 102 is busy and 101 idle.
    forget_ended_workers(*board, live);
    snapshot = take_snapshot(*board, 0);
    EXPECT_EQ(snapshot.busy, 1u);
    EXPECT_EQ(snapshot.idle, 1u);
    BoardWorker *d = join_board(*board, 104);
    ASSERT_NE(d, nullptr);
    // A busy flag left by a killed worker must not pass to the next holder of a line, or the
    // newcomer would be shown busy before its first request.
    EXPECT_FALSE(d->busy);
    snapshot = take_snapshot(*board, 0);
    EXPECT_EQ(snapshot.busy + snapshot.idle, 3u);

    // With an empty list of live workers all lines are freed.
    forget_ended_workers(*board, {});
    snapshot = take_snapshot(*board, 0);
    EXPECT_EQ(snapshot.busy + snapshot.idle, 0u);
}

TEST(StatusBoard, AWorkerAboutToJoinFreesTheLinesOfProcessesThatAreGone)
{
    auto board = new_board();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so that it runs none of the test program's exit handlers and
    // does not flush buffers copied from the parent.
    if (child == 0)
        _exit(0);
    int status = 0;
    // Reaping matters here: until it is waited for, an ended child still exists as a process and
    // its pid still answers.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_NE(join_board(*board, child), nullptr);
    BoardWorker *own = join_board(*board, getpid());
    ASSERT_NE(own, nullptr);
    own->busy = true;
    // Joining again returns the child's existing line, which is now marked busy. If
    // forget_gone_workers kept it, the snapshot would show 2 busy instead of 1.
    join_board(*board, child)->busy = true;
    forget_gone_workers(*board);
    StatusSnapshot snapshot = take_snapshot(*board, 0);
    EXPECT_EQ(snapshot.busy, 1u) << "the reaped child's line is free, this process's kept";
    EXPECT_EQ(snapshot.idle, 0u);
    EXPECT_EQ(own->pid, getpid());
}

// The pids are only numbers to fill the board with. It has exactly max_workers lines; the join
// after that returns null, so a caller has to be ready to go without a line.
TEST(StatusBoard, ALineForEveryWorkerTheOptionsAllowAndNoMore)
{
    auto board = new_board();
    for (pid_t pid = 1; pid <= max_workers; ++pid)
        ASSERT_NE(join_board(*board, pid), nullptr) << "worker " << pid;
    EXPECT_EQ(join_board(*board, max_workers + 1), nullptr);
    EXPECT_EQ(take_snapshot(*board, 0).idle, static_cast<std::uint32_t>(max_workers));
    // The list leaves out pid 1 alone, so one line is freed. The worker refused before now gets
    // it, and the count is back at max_workers.
    std::vector<pid_t> live;
    for (pid_t pid = 2; pid <= max_workers; ++pid)
        live.push_back(pid);
    forget_ended_workers(*board, live);
    EXPECT_NE(join_board(*board, max_workers + 1), nullptr) << "the freed line is taken again";
    EXPECT_EQ(take_snapshot(*board, 0).idle, static_cast<std::uint32_t>(max_workers));
}

}  // namespace
