// The option words: which start FastCGI, which leave the CGI program alone,
// and which are refused.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fastcgi/fastcgi.h"
#include "support/run_command.h"

namespace {

// Runs the option parser over four tables of argument words and compares its result, its complaint
// and the options it fills in. Each row goes through a parameterized test that puts the program's
// name before the words, builds a null-terminated argv, and parses into a fresh FastcgiOptions, so
// options a row does not give show their defaults. Refused rows expect OptionsResult::bad and a
// complaint, and their other expected values are not compared. The remaining tests call
// parse_listen_address directly, or run the program itself to check its help and its answer to an
// unknown word.
struct OptionsCase {
    const char              *name;
    std::vector<std::string> words;  // after the program's name
    // Passed straight to the parser as an argument, so no row needs a real socket on standard
    // input.
    bool                     stdin_listens;
    OptionsResult            result;
    // Compared only when the result is fastcgi. Empty there means that standard input is the
    // listener or, if it is not, that the address is to be read from the row's own words.
    std::string_view         address;
    // In a fastcgi row, 0 means that no --workers was given and the option keeps its initial
    // value.
    int                      workers;
};

// Limits come in pairs of the last value taken and the first refused: 256 and 257 workers, ports
// 65535 and 65536. For socket paths, "/" and 106 letters make 107 bytes, which is taken, and one
// letter more is refused; Linux has 108 bytes in sun_path, the closing null included. The "far
// past" numbers, such as 99999999999, do not fit in 32 bits, so they also try the parser's
// handling of overflow.
const OptionsCase options_cases[] = {
    {"no_words_ordinary_input_is_cgi", {}, false, OptionsResult::not_fastcgi, "", 0},
    {"no_words_listening_input", {}, true, OptionsResult::fastcgi, "", 0},
    {"unix_socket", {"--fastcgi", "unix:/run/t.sock"}, false, OptionsResult::fastcgi, "unix:/run/t.sock", 0},
    {"tcp_address", {"--fastcgi", "127.0.0.1:9000"}, false, OptionsResult::fastcgi, "127.0.0.1:9000", 0},
    {"port_alone_would_listen_everywhere", {"--fastcgi", ":9000"}, false, OptionsResult::bad, "", 0},
    {"workers_and_address", {"--workers", "4", "--fastcgi", "unix:/s"}, false, OptionsResult::fastcgi, "unix:/s", 4},
    {"workers_on_listening_input", {"--workers", "2"}, true, OptionsResult::fastcgi, "", 2},
    {"most_workers", {"--workers", "256", "--fastcgi", "127.0.0.1:1"}, false, OptionsResult::fastcgi,
     "127.0.0.1:1", 256},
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
    {"workers_zero", {"--workers", "0", "--fastcgi", "127.0.0.1:1"}, false, OptionsResult::bad, "", 0},
    {"workers_past_the_limit", {"--workers", "257", "--fastcgi", "127.0.0.1:1"}, false, OptionsResult::bad, "", 0},
    {"workers_far_past_the_limit", {"--workers", "99999999999", "--fastcgi", "127.0.0.1:1"}, false, OptionsResult::bad, "", 0},
    {"workers_not_a_number", {"--workers", "-1", "--fastcgi", "127.0.0.1:1"}, false, OptionsResult::bad, "", 0},
    {"unknown_word_beside_ours", {"--fastcgi", "127.0.0.1:1", "--verbose"}, false, OptionsResult::bad, "", 0},
    {"ipv6_in_brackets", {"--fastcgi", "[::1]:9000"}, false, OptionsResult::fastcgi, "[::1]:9000", 0},
    {"ipv6_every_address", {"--fastcgi", "[::]:9000"}, false, OptionsResult::fastcgi, "[::]:9000", 0},
    {"ipv6_full", {"--fastcgi", "[2001:db8::7:1]:65535"}, false, OptionsResult::fastcgi, "[2001:db8::7:1]:65535", 0},
    {"ipv6_without_brackets", {"--fastcgi", "::1:9000"}, false, OptionsResult::bad, "", 0},
    {"ipv6_without_port", {"--fastcgi", "[::1]"}, false, OptionsResult::bad, "", 0},
    {"ipv6_port_zero", {"--fastcgi", "[::1]:0"}, false, OptionsResult::bad, "", 0},
    {"ipv6_empty_brackets", {"--fastcgi", "[]:9000"}, false, OptionsResult::bad, "", 0},
    {"ipv6_not_an_address", {"--fastcgi", "[::g]:9000"}, false, OptionsResult::bad, "", 0},
    {"ipv6_with_a_zone", {"--fastcgi", "[fe80::1%eth0]:9000"}, false, OptionsResult::bad, "", 0},
    {"ipv4_in_brackets", {"--fastcgi", "[127.0.0.1]:9000"}, false, OptionsResult::bad, "", 0},
    {"host_name", {"--fastcgi", "localhost:9000"}, false, OptionsResult::bad, "", 0},
    {"ipv4_short", {"--fastcgi", "127.1:9000"}, false, OptionsResult::bad, "", 0},
    {"host_far_too_long", {"--fastcgi", std::string(5000, '1') + ":9000"}, false, OptionsResult::bad, "", 0},
    {"unix_relative_path", {"--fastcgi", "unix:run/t.sock"}, false, OptionsResult::bad, "", 0},
    {"bare_path", {"--fastcgi", "/run/t.sock"}, false, OptionsResult::bad, "", 0},
    {"unix_path_with_a_port", {"--fastcgi", "unix:/run/a:9000"}, false, OptionsResult::fastcgi, "unix:/run/a:9000", 0},
};

// GoogleTest finds this overload through the argument's namespace and uses it to show a failing
// row by name instead of as raw bytes.
void PrintTo(const OptionsCase &c, std::ostream *os) { *os << c.name; }

// The fixture has no state of its own; it only ties the test to the type of its rows.
class FastcgiOptionsTable : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(FastcgiOptionsTable, ReadsTheWords)
{
    const OptionsCase &c = GetParam();
    // The program's name takes index 0, so a row that begins with --fastcgi has its address at
    // words[2].
    std::vector<std::string> words{"tessaline"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::vector<char *> argv;
    // The vector must be complete before this loop: adding a word later could move the strings and
    // leave argv with dangling pointers.
    for (std::string &word : words)
        argv.push_back(word.data());
    // The closing null follows the usual argv convention and is not counted in the size passed
    // below.
    argv.push_back(nullptr);
    FastcgiOptions options;
    std::string_view complaint;
    OptionsResult result = parse_fastcgi_options(static_cast<int>(words.size()), argv.data(), c.stdin_listens,
                                                 options, complaint);
    // A wrong result ends the test here, since the options mean something only when the result is
    // the expected one.
    ASSERT_EQ(result, c.result);
    // This holds in both directions: a refusal must say why, and a row that is CGI or FastCGI must
    // leave the complaint empty.
    EXPECT_EQ(complaint.empty(), result != OptionsResult::bad);
    if (result == OptionsResult::fastcgi) {
        // The row longest_socket_path leaves its address empty, because a string_view of a string
        // built inside the row would outlive that string. Its expected address is taken from
        // words[2], the 112 bytes of "unix:/" and 106 letters. With a listening standard input, an
        // empty address is compared as it stands.
        EXPECT_EQ(options.address, c.address.empty() && !c.stdin_listens ? std::string_view(words[2]) : c.address);
        EXPECT_EQ(options.workers, c.workers);
    }
}

// The row's name becomes the end of the test's name, as in
// Words/FastcgiOptionsTable.ReadsTheWords/unix_socket. GoogleTest therefore needs names that are
// unique within the table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Words, FastcgiOptionsTable, ::testing::ValuesIn(options_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A row of the --timeout table. Zero can mark a refusal because the shortest timeout the option
// takes is 1.
struct TimeoutCase {
    const char              *name;
    std::vector<std::string> words;  // after --fastcgi unix:/s
    int                      timeout;  // 0: refused
};

// The default is 30 seconds and both ends of the range, 1 and 3600, are taken. "30s" is refused as
// a whole rather than read as 30, and an empty value is refused just as a missing one is.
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
    // The fixed address is one the parser takes, so a refusal can come only from the words the row
    // adds.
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
        // The same sentence is expected for each refused row, whether the value is missing,
        // malformed or out of range.
        EXPECT_EQ(complaint, "--timeout needs a number of seconds from 1 to 3600");
    } else {
        // The complaint is printed on failure, to show why words that should be taken were
        // refused.
        ASSERT_EQ(result, OptionsResult::fastcgi) << complaint;
        EXPECT_EQ(options.timeout, c.timeout);
    }
}

INSTANTIATE_TEST_SUITE_P(Words, FastcgiTimeoutOption, ::testing::ValuesIn(timeout_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --socket-mode, --user and --group: what they take, and what they need.
struct AccountCase {
    const char              *name;
    std::vector<std::string> words;  // after the program's name
    // Three kinds of value meet here: -1 when no mode was given, 0 to 0777 for a mode, and -2 for
    // a refusal. Zero cannot mark a refusal as it does for timeouts, because "0" is a mode the
    // option takes.
    int                      socket_mode;  // -2: refused
    std::string_view         user;
    std::string_view         group;
};

// Modes are read as octal with or without the leading zero, so "600" must give 0600, which is 384
// in decimal. "0680" fails on its digit 8, and "1777" lies past 0777. Two rows are refused for
// what accompanies them: a mode with a TCP address, and a group without a user. The row
// user_and_group puts --fastcgi last to show that the order of the options is free.
const AccountCase account_cases[] = {
    {"none", {"--fastcgi", "unix:/s"}, -1, "", ""},
    {"mode", {"--fastcgi", "unix:/s", "--socket-mode", "0660"}, 0660, "", ""},
    {"mode_without_leading_zero", {"--fastcgi", "unix:/s", "--socket-mode", "600"}, 0600, "", ""},
    {"widest_mode", {"--fastcgi", "unix:/s", "--socket-mode", "0777"}, 0777, "", ""},
    {"narrowest_mode", {"--fastcgi", "unix:/s", "--socket-mode", "0"}, 0, "", ""},
    {"mode_past_the_widest", {"--fastcgi", "unix:/s", "--socket-mode", "1777"}, -2, "", ""},
    {"mode_far_past_the_widest", {"--fastcgi", "unix:/s", "--socket-mode", "77777777777"}, -2, "", ""},
    {"mode_not_octal", {"--fastcgi", "unix:/s", "--socket-mode", "0680"}, -2, "", ""},
    {"mode_in_letters", {"--fastcgi", "unix:/s", "--socket-mode", "rw-rw----"}, -2, "", ""},
    {"mode_missing", {"--fastcgi", "unix:/s", "--socket-mode"}, -2, "", ""},
    {"mode_for_tcp", {"--fastcgi", "127.0.0.1:9000", "--socket-mode", "0660"}, -2, "", ""},
    {"user", {"--fastcgi", "unix:/s", "--user", "tessaline"}, -1, "tessaline", ""},
    {"user_and_group", {"--user", "tessaline", "--group", "www-data", "--fastcgi", "unix:/s"}, -1, "tessaline",
     "www-data"},
    {"everything", {"--fastcgi", "unix:/s", "--socket-mode", "0660", "--user", "a", "--group", "b", "--timeout",
                    "5", "--workers", "2"}, 0660, "a", "b"},
    {"user_empty", {"--fastcgi", "unix:/s", "--user", ""}, -2, "", ""},
    {"user_missing", {"--fastcgi", "unix:/s", "--user"}, -2, "", ""},
    {"group_without_user", {"--fastcgi", "unix:/s", "--group", "www-data"}, -2, "", ""},
};

void PrintTo(const AccountCase &c, std::ostream *os) { *os << c.name; }

class FastcgiAccountOptions : public ::testing::TestWithParam<AccountCase> {};

TEST_P(FastcgiAccountOptions, ReadsTheSocketsModeAndTheAccount)
{
    const AccountCase &c = GetParam();
    std::vector<std::string> words{"tessaline"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    FastcgiOptions options;
    std::string_view complaint;
    OptionsResult result = parse_fastcgi_options(static_cast<int>(words.size()), argv.data(), false, options,
                                                 complaint);
    // The wording is left open here, since these refusals have different reasons; it is enough
    // that one is given.
    if (c.socket_mode == -2) {
        EXPECT_EQ(result, OptionsResult::bad);
        EXPECT_FALSE(complaint.empty());
        // The other columns of a refused row are only fillers, so the test must leave before
        // comparing them.
        return;
    }
    ASSERT_EQ(result, OptionsResult::fastcgi) << complaint;
    EXPECT_EQ(options.socket_mode, c.socket_mode);
    EXPECT_EQ(options.user, c.user);
    EXPECT_EQ(options.group, c.group);
}

INSTANTIATE_TEST_SUITE_P(Words, FastcgiAccountOptions, ::testing::ValuesIn(account_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The reason --fastcgi gives for a value it refuses: one line.
TEST(FastcgiAddressOption, AnUnbracketedIpv6HostIsRefusedWithItsReason)
{
    ListenAddress parsed;
    // Without brackets the port cannot be told from the host: "::1:9000" is itself a valid IPv6
    // address whose last group is 9000.
    EXPECT_EQ(parse_listen_address("::1:9000", parsed), "--fastcgi takes an IPv6 host in brackets, as [::1]:9000");
    EXPECT_EQ(parse_listen_address("fe80::1:80", parsed), "--fastcgi takes an IPv6 host in brackets, as [::1]:9000");
    // A host name gets the general complaint instead. Only its beginning is compared, and the
    // search for a newline below keeps it to one line.
    std::string_view general = parse_listen_address("localhost:9000", parsed);
    EXPECT_TRUE(general.starts_with("--fastcgi needs an address: unix:/path")) << general;
    EXPECT_EQ(general.find('\n'), std::string_view::npos);
    // An empty return means the address was taken. The same object is filled again by each call,
    // so the family has to be checked before the next one.
    EXPECT_EQ(parse_listen_address("[::1]:9000", parsed), "");
    EXPECT_EQ(parsed.address.ss_family, AF_INET6);
    EXPECT_EQ(parse_listen_address("127.0.0.1:9000", parsed), "");
    EXPECT_EQ(parsed.address.ss_family, AF_INET);
    EXPECT_EQ(parse_listen_address("unix:/run/t.sock", parsed), "");
    EXPECT_EQ(parsed.address.ss_family, AF_UNIX);
}

// --idle-timeout, --health-path and --ready-fd: what they take.
struct LaterOptionCase {
    const char              *name;
    std::vector<std::string> words;  // after --fastcgi unix:/s
    // Refusal has its own field here; when it is false, the three values after it are not
    // compared.
    bool                     taken;
    int                      idle_timeout;
    // Empty means the path is not compared, which covers both rows without the option and
    // health_path_longest, where only acceptance and the other two values are checked.
    std::string_view         health_path;
    // The value is -1 when the option is not given.
    int                      ready_fd;
};

// "/" and 255 letters make a health path of 256 bytes, the longest taken; 257 are refused, as are
// a relative path and one with a query. The health path may not equal the status path, though the
// two options go together when their paths differ. Descriptors 3 and 1023 are taken, while 0, 2
// and 1024 are refused. The longest numbers do not fit even in 64 bits.
const LaterOptionCase later_option_cases[] = {
    {"defaults", {}, true, 120, "", -1},
    {"idle_shortest", {"--idle-timeout", "1"}, true, 1, "", -1},
    {"idle_longest", {"--idle-timeout", "3600"}, true, 3600, "", -1},
    {"idle_past_the_longest", {"--idle-timeout", "3601"}, false, 0, "", -1},
    {"idle_far_past_the_longest", {"--idle-timeout", "99999999999999999999"}, false, 0, "", -1},
    {"idle_zero", {"--idle-timeout", "0"}, false, 0, "", -1},
    {"idle_missing", {"--idle-timeout"}, false, 0, "", -1},
    {"health_path", {"--health-path", "/tessaline-health"}, true, 120, "/tessaline-health", -1},
    {"health_path_relative", {"--health-path", "health"}, false, 0, "", -1},
    {"health_path_with_query", {"--health-path", "/h?x"}, false, 0, "", -1},
    {"health_path_longest", {"--health-path", "/" + std::string(255, 'h')}, true, 120, "", -1},
    {"health_path_past_the_longest", {"--health-path", "/" + std::string(256, 'h')}, false, 0, "", -1},
    {"health_path_missing", {"--health-path"}, false, 0, "", -1},
    {"health_path_is_the_status_path", {"--health-path", "/s", "--status-path", "/s"}, false, 0, "", -1},
    {"health_and_status_paths", {"--health-path", "/h", "--status-path", "/s"}, true, 120, "/h", -1},
    {"ready_fd", {"--ready-fd", "3"}, true, 120, "", 3},
    {"ready_fd_highest", {"--ready-fd", "1023"}, true, 120, "", 1023},
    {"ready_fd_standard_input", {"--ready-fd", "0"}, false, 0, "", -1},
    {"ready_fd_standard_error", {"--ready-fd", "2"}, false, 0, "", -1},
    {"ready_fd_past_the_highest", {"--ready-fd", "1024"}, false, 0, "", -1},
    {"ready_fd_far_past_the_highest", {"--ready-fd", "18446744073709551617"}, false, 0, "", -1},
    {"ready_fd_missing", {"--ready-fd"}, false, 0, "", -1},
};

void PrintTo(const LaterOptionCase &c, std::ostream *os) { *os << c.name; }

class FastcgiLaterOptions : public ::testing::TestWithParam<LaterOptionCase> {};

TEST_P(FastcgiLaterOptions, TakeTheirValuesWithinTheirLimits)
{
    const LaterOptionCase &c = GetParam();
    // As in the timeout test, the address is fixed and valid, so the outcome depends on the added
    // words alone.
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
    if (!c.taken) {
        EXPECT_EQ(result, OptionsResult::bad);
        EXPECT_FALSE(complaint.empty());
        return;
    }
    ASSERT_EQ(result, OptionsResult::fastcgi) << complaint;
    // Rows about other options expect 120 here, which checks that those options leave the default
    // alone.
    EXPECT_EQ(options.idle_timeout, c.idle_timeout);
    if (!c.health_path.empty()) {
        EXPECT_EQ(options.health_path, c.health_path);
    }
    EXPECT_EQ(options.ready_fd, c.ready_fd);
}

INSTANTIATE_TEST_SUITE_P(Words, FastcgiLaterOptions, ::testing::ValuesIn(later_option_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every option of FastCGI mode is in the program's help, each in brackets
// or as the address it begins with.
TEST(FastcgiOptionWords, TheHelpShowsEveryFastcgiOption)
{
    CommandResult result = run_command(command_with({"--help"}));
    ASSERT_EQ(result.status, 0);
    // The list comes from the program's own header, so an option added there without a line in the
    // help fails here. The space after the name keeps an option from being found merely as the
    // beginning of a longer one.
    for (std::string_view option : fastcgi_options)
        EXPECT_NE(result.output.find(std::string(option) + " "), std::string::npos) << option;
}

// A word that is no option is named in a whole sentence, escaped, before the
// synopsis; the program starts nothing.
TEST(FastcgiOptionWords, AWordThatIsNoFastcgiOptionIsNamed)
{
    // Each pair holds the word as given and as it must be shown. The newline in the second comes
    // back as the four characters \x0a, so the text after it cannot pass for a message line of its
    // own.
    for (auto [word, shown] : {std::pair<std::string, std::string>{"--worker", "--worker"},
                               {"--x\ntessaline: forged", "--x\\x0atessaline: forged"}}) {
        // The address before the word is well formed, so the unknown word is what the program has
        // to complain about.
        CommandResult result = run_command(command_with({"--fastcgi", "127.0.0.1:9", word, "2"}));
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, "");
        // The match runs through the newline into the synopsis, so nothing may stand between the
        // sentence and the usage line.
        EXPECT_TRUE(result.errors.starts_with("tessaline: there is no option " + shown + "\nusage: tessaline --fastcgi "))
            << result.errors;
    }
}

}  // namespace
