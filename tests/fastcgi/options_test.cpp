// The option words: which start FastCGI, which leave the CGI program alone,
// and which are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fastcgi/fastcgi.h"

namespace {

struct OptionsCase {
    const char              *name;
    std::vector<std::string> words;  // after the program's name
    bool                     stdin_listens;
    OptionsResult            result;
    std::string_view         address;
    int                      workers;
};

const OptionsCase options_cases[] = {
    {"no_words_ordinary_input_is_cgi", {}, false, OptionsResult::not_fastcgi, "", 0},
    {"no_words_listening_input", {}, true, OptionsResult::fastcgi, "", 0},
    {"unix_socket", {"--fastcgi", "unix:/run/t.sock"}, false, OptionsResult::fastcgi, "unix:/run/t.sock", 0},
    {"tcp_address", {"--fastcgi", "127.0.0.1:9000"}, false, OptionsResult::fastcgi, "127.0.0.1:9000", 0},
    {"port_alone", {"--fastcgi", ":9000"}, false, OptionsResult::fastcgi, ":9000", 0},
    {"workers_and_address", {"--workers", "4", "--fastcgi", "unix:/s"}, false, OptionsResult::fastcgi, "unix:/s", 4},
    {"workers_on_listening_input", {"--workers", "2"}, true, OptionsResult::fastcgi, "", 2},
    {"most_workers", {"--workers", "256", "--fastcgi", ":1"}, false, OptionsResult::fastcgi, ":1", 256},
    {"other_words_are_cgi", {"a.html", "x"}, false, OptionsResult::not_fastcgi, "", 0},
    {"other_words_on_listening_input_are_cgi", {"convert"}, true, OptionsResult::not_fastcgi, "", 0},
    {"highest_port", {"--fastcgi", "127.0.0.1:65535"}, false, OptionsResult::fastcgi, "127.0.0.1:65535", 0},
    {"port_past_the_highest", {"--fastcgi", "127.0.0.1:65536"}, false, OptionsResult::bad, "", 0},
    {"port_far_past_the_highest", {"--fastcgi", "127.0.0.1:99999999999"}, false, OptionsResult::bad, "", 0},
    {"port_zero", {"--fastcgi", "127.0.0.1:0"}, false, OptionsResult::bad, "", 0},
    {"longest_socket_path", {"--fastcgi", "unix:/" + std::string(106, 's')}, false, OptionsResult::fastcgi,
     "", 0},
    {"socket_path_past_the_longest", {"--fastcgi", "unix:/" + std::string(107, 's')}, false, OptionsResult::bad,
     "", 0},
    {"socket_path_far_past_the_longest", {"--fastcgi", "unix:/" + std::string(5000, 's')}, false,
     OptionsResult::bad, "", 0},
    {"address_missing", {"--fastcgi"}, false, OptionsResult::bad, "", 0},
    {"address_without_port", {"--fastcgi", "127.0.0.1"}, false, OptionsResult::bad, "", 0},
    {"address_port_not_a_number", {"--fastcgi", "127.0.0.1:90x"}, false, OptionsResult::bad, "", 0},
    {"unix_without_path", {"--fastcgi", "unix:"}, false, OptionsResult::bad, "", 0},
    {"workers_without_socket", {"--workers", "2"}, false, OptionsResult::bad, "", 0},
    {"workers_zero", {"--workers", "0", "--fastcgi", ":1"}, false, OptionsResult::bad, "", 0},
    {"workers_past_the_limit", {"--workers", "257", "--fastcgi", ":1"}, false, OptionsResult::bad, "", 0},
    {"workers_far_past_the_limit", {"--workers", "99999999999", "--fastcgi", ":1"}, false, OptionsResult::bad, "", 0},
    {"workers_not_a_number", {"--workers", "-1", "--fastcgi", ":1"}, false, OptionsResult::bad, "", 0},
    {"unknown_word_beside_ours", {"--fastcgi", ":1", "--verbose"}, false, OptionsResult::bad, "", 0},
};

void PrintTo(const OptionsCase &c, std::ostream *os) { *os << c.name; }

class FastcgiOptionsTable : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(FastcgiOptionsTable, ReadsTheWords)
{
    const OptionsCase &c = GetParam();
    std::vector<std::string> words{"tessaline"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    FastcgiOptions options;
    std::string_view complaint;
    OptionsResult result = parse_fastcgi_options(static_cast<int>(words.size()), argv.data(), c.stdin_listens,
                                                 options, complaint);
    ASSERT_EQ(result, c.result);
    EXPECT_EQ(complaint.empty(), result != OptionsResult::bad);
    if (result == OptionsResult::fastcgi) {
        EXPECT_EQ(options.address, c.address.empty() && !c.stdin_listens ? std::string_view(words[2]) : c.address);
        EXPECT_EQ(options.workers, c.workers);
    }
}

INSTANTIATE_TEST_SUITE_P(Words, FastcgiOptionsTable, ::testing::ValuesIn(options_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct TimeoutCase {
    const char              *name;
    std::vector<std::string> words;  // after --fastcgi unix:/s
    int                      timeout;  // 0: refused
};

const TimeoutCase timeout_cases[] = {
    {"default", {}, 30},
    {"shortest", {"--timeout", "1"}, 1},
    {"longest", {"--timeout", "3600"}, 3600},
    {"past_the_longest", {"--timeout", "3601"}, 0},
    {"far_past_the_longest", {"--timeout", "99999999999999"}, 0},
    {"zero", {"--timeout", "0"}, 0},
    {"negative", {"--timeout", "-5"}, 0},
    {"not_a_number", {"--timeout", "30s"}, 0},
    {"empty", {"--timeout", ""}, 0},
    {"missing", {"--timeout"}, 0},
    {"with_workers", {"--workers", "2", "--timeout", "5"}, 5},
};

void PrintTo(const TimeoutCase &c, std::ostream *os) { *os << c.name; }

class FastcgiTimeoutOption : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(FastcgiTimeoutOption, TakesSecondsFromOneToAnHour)
{
    const TimeoutCase &c = GetParam();
    std::vector<std::string> words{"tessaline", "--fastcgi", "unix:/s"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    FastcgiOptions options;
    std::string_view complaint;
    OptionsResult result = parse_fastcgi_options(static_cast<int>(words.size()), argv.data(), false, options,
                                                 complaint);
    if (c.timeout == 0) {
        EXPECT_EQ(result, OptionsResult::bad);
        EXPECT_EQ(complaint, "--timeout needs a number of seconds from 1 to 3600");
    } else {
        ASSERT_EQ(result, OptionsResult::fastcgi) << complaint;
        EXPECT_EQ(options.timeout, c.timeout);
    }
}

INSTANTIATE_TEST_SUITE_P(Words, FastcgiTimeoutOption, ::testing::ValuesIn(timeout_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
