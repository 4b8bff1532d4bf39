#include "request/capture_file.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_printing.h"

#include "request/form_data.h"
#include "request/request.h"
#include "support/allocation_failure.h"

namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string integer_record(std::int32_t value)
{
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

std::string text_record(std::string_view text)
{
    return integer_record(static_cast<std::int32_t>(text.size())) + std::string(text);
}

Pairs loaded_fields(const CgiRequest &request)
{
    Pairs pairs;
    for (const FormField &f : request.form)
        pairs.emplace_back(f.name, f.value);
    return pairs;
}

// A clean request layer and a fresh folder for capture files.
class CaptureFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_request();
        std::string pattern = (fs::temp_directory_path() / "capture.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        reset_request();
        fs::remove_all(folder);
    }

    void reset_request()
    {
        release_request(request);
        request.env = RequestEnv{};
    }

    // Every text its own variable's name, so that the record order shows.
    void fill_sample_request()
    {
        for (const RequestEnvText &text : request_env_texts)
            request.env.*text.field = text.name;
        request.env.content_length = -3;
        ASSERT_EQ(parse_form_data(request.form, "a=1&b=&a=3", 10), 0);
    }

    // The bytes a capture of the sample request holds, built record by record.
    std::string sample_bytes()
    {
        std::string bytes;
        for (const RequestEnvText &text : request_env_texts)
            bytes += text_record(text.name);
        bytes += integer_record(-3);
        for (std::string_view text : {"a", "1", "b", "", "a", "3"})
            bytes += text_record(text);
        return bytes;
    }

    std::string path(const char *name) const { return (folder / name).string(); }

    std::string read_file(const std::string &file)
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    void write_file(const std::string &file, std::string_view bytes)
    {
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    }

    // Gives the request a field of its own, which every load must release.
    void hold_old_field()
    {
        ASSERT_EQ(parse_form_data(request.form, "old=1", 5), 0);
    }

    void expect_sample_loaded()
    {
        EXPECT_TRUE(request.env_restored);
        for (const RequestEnvText &text : request_env_texts)
            EXPECT_EQ(request.env.*text.field, text.name);
        EXPECT_EQ(request.env.content_length, -3);
        EXPECT_EQ(loaded_fields(request), (Pairs{{"a", "1"}, {"b", ""}, {"a", "3"}}));
    }

    fs::path folder;
    CgiRequest request{};  // the request the captures are made from and loaded into
};

// ---- saving ----

TEST_F(CaptureFile, EmptyRequestIs76Bytes)
{
    request.env.content_length = 0x01020304;
    ASSERT_EQ(save_capture_file(path("empty").c_str(), request), CaptureResult::capture_ok);
    std::string expected(72, '\0');
    expected += "\x04\x03\x02\x01";  // the integer in the machine's order, here little-endian
    EXPECT_EQ(read_file(path("empty")), expected);
}

TEST_F(CaptureFile, SavesEveryRecordInOrder)
{
    fill_sample_request();
    ASSERT_EQ(save_capture_file(path("sample").c_str(), request), CaptureResult::capture_ok);
    EXPECT_EQ(read_file(path("sample")), sample_bytes());
    EXPECT_EQ(loaded_fields(request), (Pairs{{"a", "1"}, {"b", ""}, {"a", "3"}}));  // untouched
}

TEST_F(CaptureFile, ZeroByteEndsAText)
{
    using namespace std::string_view_literals;
    request.env.server_name = "ab\0cd"sv;
    ASSERT_EQ(save_capture_file(path("saved").c_str(), request), CaptureResult::capture_ok);
    EXPECT_EQ(read_file(path("saved")).substr(4, 6), text_record("ab"));

    std::string bytes = text_record("x\0y"sv) + std::string(17 * 4 + 4, '\0');
    write_file(path("loaded"), bytes);
    ASSERT_EQ(load_capture_file(path("loaded").c_str(), request), CaptureResult::capture_ok);
    EXPECT_EQ(request.env.server_software, "x");
}

TEST_F(CaptureFile, SaveIntoAMissingFolderCreatesNothing)
{
    std::string file = path("missing/capture");
    EXPECT_EQ(save_capture_file(file.c_str(), request), CaptureResult::capture_failed);
    EXPECT_FALSE(fs::exists(folder / "missing"));
}

struct WriteLimitCase {
    const char   *label;
    std::size_t   text_size;   // length of query_string
    rlim_t        file_limit;  // largest file the saving process may write
    CaptureResult result;
};

void PrintTo(const WriteLimitCase &c, std::ostream *os) { *os << c.label; }

class FailingWrite : public CaptureFile, public ::testing::WithParamInterface<WriteLimitCase> {};

// Saves in a child whose files may not grow past the limit, so that a write
// fails part way; the child's exit status is the save's result.
TEST_P(FailingWrite, DeletesThePartialFile)
{
    const WriteLimitCase &c = GetParam();
    std::string query(c.text_size, 'q');
    request.env.query_string = query;
    std::string file = path("capture");
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead of killing
        rlimit limit{c.file_limit, c.file_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(99);
        _exit(static_cast<int>(save_capture_file(file.c_str(), request)));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.result)) << c.label;
    if (c.result == CaptureResult::capture_ok) {
        EXPECT_EQ(fs::file_size(file), 76 + c.text_size) << c.label;
    } else {
        EXPECT_FALSE(fs::exists(file)) << c.label;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingWrite, ::testing::Values(
    WriteLimitCase{"fails when the buffer is written at close", 100, 50,
                   CaptureResult::capture_failed},
    WriteLimitCase{"fails inside a long text", 100000, 5000, CaptureResult::capture_failed},
    WriteLimitCase{"fits exactly", 100, 176, CaptureResult::capture_ok}));

TEST_F(CaptureFile, FailedWriteToADeviceLeavesItsPathInPlace)
{
    fs::path link = folder / "full";
    fs::create_symlink("/dev/full", link);
    EXPECT_EQ(save_capture_file(link.c_str(), request), CaptureResult::capture_failed);
    EXPECT_TRUE(fs::is_symlink(link));
}

// ---- loading ----

TEST_F(CaptureFile, RoundTripGivesTheSameRequest)
{
    fill_sample_request();
    ASSERT_EQ(save_capture_file(path("sample").c_str(), request), CaptureResult::capture_ok);
    reset_request();
    hold_old_field();
    ASSERT_EQ(load_capture_file(path("sample").c_str(), request), CaptureResult::capture_ok);
    expect_sample_loaded();
    // A second load releases the first one's copies before it replaces them.
    ASSERT_EQ(load_capture_file(path("sample").c_str(), request), CaptureResult::capture_ok);
    expect_sample_loaded();
}

TEST_F(CaptureFile, LoadedTextsAreOwnedCopiesEvenWhenEmpty)
{
    write_file(path("empty"), std::string(76, '\0'));
    ASSERT_EQ(load_capture_file(path("empty").c_str(), request), CaptureResult::capture_ok);
    EXPECT_TRUE(request.env_restored);
    for (const RequestEnvText &text : request_env_texts) {
        EXPECT_EQ(request.env.*text.field, "");
        EXPECT_NE((request.env.*text.field).data(), nullptr);
    }
    EXPECT_EQ(request.form.first, nullptr);
}

// One loop over every length the sample file could have been cut to: a file
// cut before the end of the integer record fails; one cut inside a name
// record, or between fields, loads the fields before it; one cut after a
// name, or inside its value, fails. A failure leaves no fields.
TEST_F(CaptureFile, TruncatedAtEveryOffset)
{
    const std::string bytes = sample_bytes();
    std::size_t env_end = 0;
    for (const RequestEnvText &text : request_env_texts)
        env_end += 4 + std::strlen(text.name);
    env_end += 4;
    struct FieldSpan { std::size_t name_start, value_start, end; };
    std::vector<FieldSpan> spans;
    const Pairs stored{{"a", "1"}, {"b", ""}, {"a", "3"}};
    std::size_t at = env_end;
    for (const auto &[name, value] : stored) {
        FieldSpan span{at, at + 4 + name.size(), 0};
        span.end = span.value_start + 4 + value.size();
        spans.push_back(span);
        at = span.end;
    }
    ASSERT_EQ(at, bytes.size());

    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        write_file(path("cut"), std::string_view(bytes).substr(0, cut));
        CaptureResult expected = CaptureResult::capture_failed;
        Pairs fields;
        if (cut >= env_end) {
            std::size_t whole = 0;
            while (whole < spans.size() && spans[whole].end <= cut)
                ++whole;
            if (whole == spans.size() || cut < spans[whole].value_start) {
                expected = CaptureResult::capture_ok;
                fields.assign(stored.begin(), stored.begin() + static_cast<long>(whole));
            }
        }
        hold_old_field();
        ASSERT_EQ(load_capture_file(path("cut").c_str(), request), expected) << "cut at " << cut;
        EXPECT_EQ(loaded_fields(request), fields) << "cut at " << cut;
        EXPECT_EQ(request.env_restored, expected == CaptureResult::capture_ok) << "cut at " << cut;
        if (expected == CaptureResult::capture_ok) {
            EXPECT_EQ(request.env.http_user_agent, "HTTP_USER_AGENT") << "cut at " << cut;
        }
    }
}

struct CorruptCase {
    const char   *label;
    std::string   bytes;
    CaptureResult result;
    std::size_t   fields;       // fields loaded
    std::size_t   allocations;  // memory asked for while loading
};

void PrintTo(const CorruptCase &c, std::ostream *os) { *os << c.label; }

std::string empty_env() { return std::string(76, '\0'); }

class CorruptLength : public CaptureFile, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptLength, FailsTheRecordWithoutAskingForItsMemory)
{
    const CorruptCase &c = GetParam();
    const std::string file = path("corrupt");
    write_file(file, c.bytes);
    hold_old_field();
    allocations_since_last_count();
    CaptureResult result = load_capture_file(file.c_str(), request);
    EXPECT_EQ(allocations_since_last_count(), c.allocations) << c.label;
    EXPECT_EQ(result, c.result) << c.label;
    EXPECT_EQ(loaded_fields(request).size(), c.fields) << c.label;
}

const std::string one_field = text_record("n") + text_record("v");

INSTANTIATE_TEST_SUITE_P(Cases, CorruptLength, ::testing::Values(
    CorruptCase{"negative first text", integer_record(-1) + empty_env().substr(4),
                CaptureResult::capture_failed, 0, 0},
    CorruptCase{"negative last text", empty_env().substr(0, 68) + integer_record(-1) +
                integer_record(0), CaptureResult::capture_failed, 0, 17},
    CorruptCase{"huge third text", empty_env().substr(0, 8) + integer_record(INT32_MAX) +
                empty_env().substr(12), CaptureResult::capture_failed, 0, 2},
    CorruptCase{"negative name", empty_env() + one_field + integer_record(-5) + text_record("v"),
                CaptureResult::capture_failed, 0, 18 + 3},
    CorruptCase{"negative value", empty_env() + one_field + text_record("n") + integer_record(-5),
                CaptureResult::capture_failed, 0, 18 + 3 + 1},
    CorruptCase{"huge name ends the fields", empty_env() + one_field + integer_record(INT32_MAX) +
                "abc", CaptureResult::capture_ok, 1, 18 + 3},
    CorruptCase{"huge value", empty_env() + one_field + text_record("n") +
                integer_record(INT32_MAX) + "abc", CaptureResult::capture_failed, 0, 18 + 3 + 1},
    CorruptCase{"negative content length is a number",
                empty_env().substr(0, 72) + integer_record(-7), CaptureResult::capture_ok, 0, 18}));

// A capture may claim a content_length that is not its query's length; the
// query is decoded by its own length all the same (under AddressSanitizer a
// read past the loaded copy of the query fails the test at once).
struct QueryLengthCase {
    const char  *label;
    std::int32_t content_length;
};

class QueryLength : public CaptureFile, public ::testing::WithParamInterface<QueryLengthCase> {};

TEST_P(QueryLength, DecodingTheLoadedQueryReadsOnlyTheQuery)
{
    std::string bytes;
    for (const RequestEnvText &text : request_env_texts)
        bytes += text_record(text.field == &RequestEnv::query_string ? "q=1&r=%41" : "");
    bytes += integer_record(GetParam().content_length);
    const std::string file = path("query");
    write_file(file, bytes);
    ASSERT_EQ(load_capture_file(file.c_str(), request), CaptureResult::capture_ok);
    ASSERT_EQ(request.env.content_length, GetParam().content_length);
    EXPECT_EQ(decode_query_string(request), 0);
    EXPECT_EQ(loaded_fields(request), (Pairs{{"q", "1"}, {"r", "A"}})) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(Cases, QueryLength, ::testing::Values(
    QueryLengthCase{"the_query_s_own", 9},
    QueryLengthCase{"far_longer", 4096},
    QueryLengthCase{"one_more", 10},
    QueryLengthCase{"negative", -1},
    QueryLengthCase{"shorter", 3}),
    [](const ::testing::TestParamInfo<QueryLengthCase> &info) { return std::string(info.param.label); });

TEST_F(CaptureFile, LoadReleasesTheRequestEvenWhenNothingOpens)
{
    hold_old_field();
    EXPECT_EQ(load_capture_file(path("absent").c_str(), request), CaptureResult::capture_failed);
    EXPECT_EQ(request.form.first, nullptr);
    hold_old_field();
    EXPECT_EQ(load_capture_file(folder.c_str(), request), CaptureResult::capture_failed);
    EXPECT_EQ(request.form.first, nullptr);
    // An endless device is no capture file: its zero lengths would never end.
    EXPECT_EQ(load_capture_file("/dev/zero", request), CaptureResult::capture_failed);
}

// A named pipe is no capture file either, and opening one to read waits for a
// writer that never comes: the load must fail at once. It runs in a child, so
// that a load that waits fails the test instead of hanging it.
TEST_F(CaptureFile, ANamedPipeFailsWithoutWaitingForAWriter)
{
    const std::string fifo = path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);  // against a hang only
        _exit(load_capture_file(fifo.c_str(), request) == CaptureResult::capture_failed && !request.form.first ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the load waited on the pipe until signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Fails each allocation of a load in turn, each time over a request restored
// by a load before it: the outcome follows the allocation's kind, and the
// failure leaves no fields, no restored texts and nothing to release twice.
TEST_F(CaptureFile, EveryLackOfMemoryIsReportedAndLeavesNothing)
{
    const std::string file = path("sample");
    fill_sample_request();
    ASSERT_EQ(save_capture_file(file.c_str(), request), CaptureResult::capture_ok);
    reset_request();
    std::size_t failures = 0;
    for (;; ++failures) {
        ASSERT_LT(failures, 40u);
        ASSERT_EQ(load_capture_file(file.c_str(), request), CaptureResult::capture_ok);
        CaptureResult result;
        {
            FailingAllocation guard(failures);
            result = load_capture_file(file.c_str(), request);
        }
        if (result == CaptureResult::capture_ok)
            break;
        // A text of the environment is one more record that cannot be read;
        // a field's entry or texts are memory for a field.
        CaptureResult expected = failures < request_env_texts.size()
                                     ? CaptureResult::capture_failed
                                     : CaptureResult::capture_no_memory;
        EXPECT_EQ(result, expected) << "failing allocation " << failures;
        EXPECT_EQ(request.form.first, nullptr) << "failing allocation " << failures;
        EXPECT_FALSE(request.env_restored) << "failing allocation " << failures;
        for (const RequestEnvText &text : request_env_texts)
            EXPECT_EQ(request.env.*text.field, "") << "failing allocation " << failures;
    }
    EXPECT_EQ(failures, request_env_texts.size() + 3 * 3);
    expect_sample_loaded();
}

}  // namespace
