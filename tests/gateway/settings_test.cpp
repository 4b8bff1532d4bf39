// The settings table: how each kind of value is read, who may give which
// setting, which settings change a page's tag, and that every setting is
// documented where a webmaster looks for it.
#include "gateway/settings.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_printing.h"

namespace {

// An unknown name fails the test but does not stop it: the table's first row is handed back so
// that callers still get a valid reference. Whatever they report after that is about the wrong
// setting, so the failure that shows the name is the one to read.
const SettingRow &row(std::string_view env)
{
    const SettingRow *found = setting_named(env);
    EXPECT_NE(found, nullptr) << env;
    return found ? *found : site_settings[0];
}

// One value given to one setting, starting from the defaults. For a refused value the expected
// text is the setting's default, because a refusal must leave the member as it was.
struct WordCase {
    std::string_view setting;
    // Owned, not a view: some cases build their value with names(), and one holds a zero byte that
    // a plain literal would end at.
    std::string      value;
    SettingValue     result;
    std::string      read;  // the member afterwards, as text
};

void PrintTo(const WordCase &c, std::ostream *os) { *os << c.setting << "=" << shown(c.value); }

// The row's kind picks which of its member pointers is followed; the four textual kinds share the
// text one. Tests compare settings through this text, so two values a test must tell apart need
// different texts here.
std::string member_text(const Settings &settings, const SettingRow &row)
{
    switch (row.kind) {
    case SettingKind::flag: return settings.*row.flag ? "on" : "off";
    case SettingKind::text:
    case SettingKind::words:
    case SettingKind::names:
    case SettingKind::choice: return std::string(settings.*row.text);
    case SettingKind::bytes: return std::to_string(settings.*row.bytes);
    // Shown by code name, so that "88592" reads back as given and the default encoding reads as an
    // empty text.
    case SettingKind::charset: return std::string(labels_of(settings.*row.charset).code_name);
    // Three states, not two: "unset" is kept apart from "off", otherwise a value of "off" would
    // look the same as no value at all.
    case SettingKind::log:
        return settings.*row.log == LogSetting::on ? "on" : settings.*row.log == LogSetting::off ? "off" : "unset";
    }
    // Reached only by a kind the switch has no case for; a new kind needs its own case, or all its
    // values would read alike.
    return "?";
}

// Empty fixture shared by two sets of cases, the general ones and those for index names; both run
// through the one test body below.
class SettingWords : public ::testing::TestWithParam<WordCase> {};

TEST_P(SettingWords, AreTakenOrRefusedByTheirKind)
{
    const WordCase &c = GetParam();
    // A fresh copy for each case, so no case sees what another one set.
    Settings settings = default_settings;
    EXPECT_EQ(set_setting(settings, row(c.setting), c.value), c.result);
    EXPECT_EQ(member_text(settings, row(c.setting)), c.read);
}

// The byte limit is tried on both sides of its edge: eighteen nines are taken and one more, a 1
// with eighteen zeros, is refused, leaving the default 1048576. Words are not trimmed, which is
// why "on " and "top " are refused where "On" and "TOP" are taken.
INSTANTIATE_TEST_SUITE_P(Cases, SettingWords, ::testing::Values(
    WordCase{"TESSALINE_KEEP_LINKS", "1", SettingValue::taken, "on"},
    WordCase{"TESSALINE_KEEP_LINKS", "On", SettingValue::taken, "on"},
    WordCase{"TESSALINE_KEEP_LINKS", "YES", SettingValue::taken, "on"},
    WordCase{"TESSALINE_KEEP_LINKS", "true", SettingValue::taken, "on"},
    WordCase{"TESSALINE_KEEP_LINKS", "0", SettingValue::taken, "off"},
    WordCase{"TESSALINE_KEEP_LINKS", "", SettingValue::taken, "off"},
    WordCase{"TESSALINE_KEEP_LINKS", "False", SettingValue::taken, "off"},
    WordCase{"TESSALINE_KEEP_LINKS", "2", SettingValue::refused, "off"},
    WordCase{"TESSALINE_KEEP_LINKS", "on ", SettingValue::refused, "off"},
    // Unset is not off: it leaves the choice to the front end.
    WordCase{"TESSALINE_LOG", "1", SettingValue::taken, "on"},
    WordCase{"TESSALINE_LOG", "off", SettingValue::taken, "off"},
    WordCase{"TESSALINE_LOG", "", SettingValue::taken, "off"},
    WordCase{"TESSALINE_LOG", "2", SettingValue::refused, "off"},
    // A choice is kept as its own word; anything else is refused and none.
    WordCase{"TESSALINE_BAR_PLACE", "top", SettingValue::taken, "top"},
    WordCase{"TESSALINE_BAR_PLACE", "TOP", SettingValue::taken, "top"},
    WordCase{"TESSALINE_BAR_PLACE", "", SettingValue::taken, ""},
    WordCase{"TESSALINE_BAR_PLACE", "bottom", SettingValue::refused, ""},
    WordCase{"TESSALINE_BAR_PLACE", "top ", SettingValue::refused, ""},
    WordCase{"TESSALINE_MAX_BODY", "0", SettingValue::taken, "0"},
    WordCase{"TESSALINE_MAX_BODY", "999999999999999999", SettingValue::taken, "999999999999999999"},
    WordCase{"TESSALINE_MAX_BODY", "1000000000000000000", SettingValue::refused, "1048576"},
    WordCase{"TESSALINE_MAX_BODY", "1m", SettingValue::refused, "1048576"},
    WordCase{"TESSALINE_MAX_BODY", "-1", SettingValue::refused, "1048576"},
    WordCase{"TESSALINE_MAX_BODY", "", SettingValue::refused, "1048576"},
    WordCase{"TESSALINE_SOURCE_CHARSET", "88592", SettingValue::taken, "88592"},
    WordCase{"TESSALINE_SOURCE_CHARSET", "", SettingValue::taken, ""},
    WordCase{"TESSALINE_SOURCE_CHARSET", "gibberish", SettingValue::refused, ""},
    // Bar words in any case, SEP= with any separator; one unknown word refuses the whole value.
    WordCase{"TESSALINE_BAR_OPTIONS", "UTF8 WHICH", SettingValue::taken, "UTF8 WHICH"},
    WordCase{"TESSALINE_BAR_OPTIONS", "utf8  sep=<|> default", SettingValue::taken, "utf8  sep=<|> default"},
    WordCase{"TESSALINE_BAR_OPTIONS", "", SettingValue::taken, ""},
    WordCase{"TESSALINE_BAR_OPTIONS", "UTF8 WICH", SettingValue::refused, ""},
    WordCase{"TESSALINE_BAR_OPTIONS", "UTF-8", SettingValue::refused, ""},
    WordCase{"TESSALINE_HOME_PAGE_URL", "https://example.cz/", SettingValue::taken, "https://example.cz/"}));

// Builds a list of count names, each one letter repeated, parted by single spaces: names(3, 2) is
// "aa bb cc". Letters start again at 'a' after 26 names, so longer lists hold duplicates. The text
// is count * (bytes + 1) - 1 long for a count above zero.
std::string names(std::size_t count, std::size_t bytes)
{
    std::string list;
    for (std::size_t i = 0; i < count; ++i)
        list += (i ? " " : "") + std::string(bytes, static_cast<char>('a' + i % 26));
    return list;
}

// TESSALINE_INDEX: names of files in the folder, up to its limits; a list
// with none is the default's, one past a limit keeps the default.
INSTANTIATE_TEST_SUITE_P(IndexNames, SettingWords, ::testing::Values(
    WordCase{"TESSALINE_INDEX", "default.htm index.html index.htm", SettingValue::taken, "default.htm index.html index.htm"},
    WordCase{"TESSALINE_INDEX", "\tindex.html  uvod.htm ", SettingValue::taken, "\tindex.html  uvod.htm "},
    WordCase{"TESSALINE_INDEX", "", SettingValue::taken, "default.htm"},
    WordCase{"TESSALINE_INDEX", " \t ", SettingValue::taken, "default.htm"},
    WordCase{"TESSALINE_INDEX", names(max_index_names, 1), SettingValue::taken, names(max_index_names, 1)},
    WordCase{"TESSALINE_INDEX", names(max_index_names + 1, 1), SettingValue::refused, "default.htm"},
    WordCase{"TESSALINE_INDEX", names(10000, 3), SettingValue::refused, "default.htm"},
    WordCase{"TESSALINE_INDEX", names(1, max_index_name_bytes), SettingValue::taken, names(1, max_index_name_bytes)},
    WordCase{"TESSALINE_INDEX", names(3, max_index_name_bytes + 1), SettingValue::refused, "default.htm"},
    WordCase{"TESSALINE_INDEX", names(1, 1'000'000), SettingValue::refused, "default.htm"},
    WordCase{"TESSALINE_INDEX", "index.html ../index.html", SettingValue::refused, "default.htm"},
    WordCase{"TESSALINE_INDEX", "/etc/passwd", SettingValue::refused, "default.htm"},
    WordCase{"TESSALINE_INDEX", "index.html ..", SettingValue::refused, "default.htm"},
    WordCase{"TESSALINE_INDEX", ". index.html", SettingValue::refused, "default.htm"},
    WordCase{"TESSALINE_INDEX", std::string("a\0b", 3), SettingValue::refused, "default.htm"},
    WordCase{"TESSALINE_INDEX", "..index.html .uvod.htm", SettingValue::taken, "..index.html .uvod.htm"}));

TEST(IndexNames, AreGivenInTurnWhateverSpacesPartThem)
{
    std::vector<std::string> found;
    // Both are changed by each call: the name found goes into name and list shrinks from the
    // front, so list must be a view the loop may use up.
    std::string_view list = "  a.html\t\tb.htm c ", name;
    while (next_index_name(list, name))
        found.emplace_back(name);
    // The parentheses around the vector keep the commas in its braces from splitting the macro's
    // arguments.
    EXPECT_EQ(found, (std::vector<std::string>{"a.html", "b.htm", "c"}));
    // The space after the last name is used up as well, not left behind as a remainder.
    EXPECT_TRUE(list.empty());
    list = "";
    EXPECT_FALSE(next_index_name(list, name));
}

// What a front end tells of a refused value: the name it was given under,
// the value as printable ASCII and what the setting takes.
TEST(RefusedSettingText, NamesTheValueEscapedAndWhatTheSettingTakes)
{
    EXPECT_EQ(refused_setting_text(row("TESSALINE_KEEP_LINKS"), "tessaline_keep_links", "maybe"),
              "tessaline_keep_links cannot be \"maybe\": it takes on or off");
    // Of the eight bytes only a, b and c pass unchanged. The quote becomes \x22 and the backslash
    // \x5c, so the value cannot seem to end early and an escape cannot be mistaken for text that
    // was given.
    EXPECT_EQ(refused_setting_text(row("TESSALINE_LOG"), "TessalineLog", "a\"b\\c\n\x7f\xe8"),
              "TessalineLog cannot be \"a\\x22b\\x5cc\\x0a\\x7f\\xe8\": it takes on or off");
    EXPECT_EQ(refused_setting_text(row("TESSALINE_MAX_BODY"), "--max-body", "1m"),
              "--max-body cannot be \"1m\": it takes a number of bytes, digits alone, up to 999999999999999999");
    // The limits are spelled out here as 16 and 255, while the index name cases use the constants;
    // a change to either constant has to be matched in this text.
    EXPECT_EQ(refused_setting_text(row("TESSALINE_INDEX"), "TESSALINE_INDEX", "a/b"),
              "TESSALINE_INDEX cannot be \"a/b\": it takes up to 16 file names separated by spaces, each of at most "
              "255 bytes, with no \"/\" and none \".\" or \"..\"");
    EXPECT_EQ(refused_setting_text(row("TESSALINE_BAR_OPTIONS"), "tessaline_bar_options", "UTF8 WICH"),
              "tessaline_bar_options cannot be \"UTF8 WICH\": it takes bar option words separated by spaces (LONG, "
              "SHORT, WHICH, NOWHICH, UTF8, NOUTF8, E, CZ, NOBAR, ALWAYS, NOTITLE, TITLE, NOBACK, BACK, DEFAULT or "
              "SEP=text)");
    // A long value is cut, and says so.
    std::string shown;
    // Each quote turns into four characters, so the expected text is four times
    // max_shown_value_bytes long: the limit counts the bytes of the value, not those of its
    // escaped form.
    for (std::size_t i = 0; i < max_shown_value_bytes; ++i)
        shown += "\\x22";
    // A value of exactly the limit is shown whole, with no dots.
    EXPECT_EQ(refused_setting_text(row("TESSALINE_KEEP_LINKS"), "X", std::string(max_shown_value_bytes, '"')),
              "X cannot be \"" + shown + "\": it takes on or off");
    // The dots stand after the closing quote, so they cannot be read as part of the value.
    EXPECT_EQ(refused_setting_text(row("TESSALINE_KEEP_LINKS"), "X", std::string(100000, '"')),
              "X cannot be \"" + shown + "\"...: it takes on or off");
}

// An encoding's names in the text are only those the setting takes, one for
// each encoding, each taken for that encoding.
TEST(RefusedSettingText, ListsNamesTheCharsetSettingTakes)
{
    const SettingRow &charset = row("TESSALINE_SOURCE_CHARSET");
    std::string text = refused_setting_text(charset, "TESSALINE_SOURCE_CHARSET", "latin-2");
    const std::string start = "TESSALINE_SOURCE_CHARSET cannot be \"latin-2\": it takes an encoding's name (";
    // Asserted, not just expected: the cut below relies on this start and on the closing
    // parenthesis, and its length would be meaningless without them.
    ASSERT_EQ(text.substr(0, start.size()), start);
    ASSERT_TRUE(text.ends_with(")"));
    std::string_view list(text);
    list = list.substr(start.size(), list.size() - start.size() - 1);
    std::vector<EncodingId> named;
    // Splits at every comma and space, so "a, b or c" gives "a", an empty piece, "b", "or" and
    // "c"; the empty piece and "or" are skipped. With no separator left, end is the list's size,
    // and at then moves one past it and ends the loop.
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = std::min(list.find_first_of(", ", at), list.size());
        std::string_view name = list.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == "or")
            continue;
        // Starting from the defaults each time means that the encoding read back comes from this
        // name and not from the one before.
        Settings settings = default_settings;
        EXPECT_EQ(set_setting(settings, charset, name), SettingValue::taken) << name;
        named.push_back(settings.source_charset);
    }
    std::vector<EncodingId> every;
    for (std::size_t i = 0; i < source_encoding_count; ++i)  // windows-1252 too, which is only read
        every.push_back(static_cast<EncodingId>(i));
    // Compared as whole lists, so an encoding left out, named twice or out of the enumeration's
    // order fails, as does a name taken for another encoding.
    EXPECT_EQ(named, every) << text;
}

// A value each kind takes that is not its default.
std::string taken_value(const SettingRow &r)
{
    // The default branch serves flags, the log, plain texts and file names, for all of which "1"
    // is a value. A flag that is on by default would need something else here, since the tests
    // using this detect a setting by its change.
    switch (r.kind) {
    case SettingKind::bytes: return "5";
    case SettingKind::charset: return "88592";
    case SettingKind::choice: return std::string(r.choices.front());
    case SettingKind::words: return "UTF8";
    default: return "1";
    }
}

// A request may give what decides how its page is presented, never what
// decides which files are read or what is logged.
TEST(SettingReach, ARequestGivesOnlyWhatItMay)
{
    std::vector<std::string> texts;
    for (const SettingRow &r : site_settings)
        texts.push_back(std::string(r.env) + "=" + taken_value(r));
    // Pointers are taken only once texts is complete: a push_back may move the strings and leave
    // earlier pointers dangling. The strings must also outlive both Settings, whose text members
    // may be views into them.
    std::vector<char *> list;
    for (std::string &text : texts)
        list.push_back(text.data());
    // The list has the form of an environment: "NAME=value" strings closed by a null pointer.
    list.push_back(nullptr);

    Settings from_request = default_settings;
    read_settings(from_request, list.data(), SettingReach::request);
    Settings from_server = default_settings;
    read_settings(from_server, list.data(), SettingReach::server);
    for (const SettingRow &r : site_settings) {
        std::string given = member_text(from_server, r);
        // This also gives the next check its meaning: if the value equalled the default, a request
        // that was ignored and one that was obeyed would look the same.
        EXPECT_NE(given, member_text(default_settings, r)) << r.env << ": the server gives every setting";
        EXPECT_EQ(member_text(from_request, r), r.reach == SettingReach::request ? given : member_text(default_settings, r))
            << r.env;
    }
    // The loop takes each row's reach from the table itself, so a row marked wrongly would still
    // agree with it. These four are therefore pinned by name.
    EXPECT_EQ(row("TESSALINE_DOCUMENT_ROOTS").reach, SettingReach::server);
    EXPECT_EQ(row("TESSALINE_ALLOW_DOTFILES").reach, SettingReach::server);
    EXPECT_EQ(row("TESSALINE_MAX_BODY").reach, SettingReach::server);
    EXPECT_EQ(row("TESSALINE_LOG").reach, SettingReach::server);
}

TEST(SettingReach, EveryRefusedValueIsHandedOnWithItsRow)
{
    std::string bad_flag = "TESSALINE_KEEP_LINKS=maybe", bad_bytes = "TESSALINE_MAX_BODY=lots", fine = "TESSALINE_FORM_CHARSET=1";
    char *list[] = {bad_flag.data(), fine.data(), bad_bytes.data(), nullptr};
    std::vector<std::string> refused;
    Settings settings = default_settings;
    // The callback captures nothing and gets the vector through the untyped pointer passed last,
    // which it casts back to the type given there.
    read_settings(settings, list, SettingReach::server,
                  [](void *target, const SettingRow &r, std::string_view value) {
                      static_cast<std::vector<std::string> *>(target)->push_back(std::string(r.env) + "=" +
                                                                                 std::string(value));
                  },
                  &refused);
    // The order is not that of the list: the flag was given first and is reported second.
    EXPECT_EQ(refused, (std::vector<std::string>{"TESSALINE_MAX_BODY=lots", "TESSALINE_KEEP_LINKS=maybe"}));
    // The good value stands between the two bad ones, so this shows that a refusal does not stop
    // the rest from being read.
    EXPECT_TRUE(settings.form_charset);
}

// Gathers the raw bytes handed to the hash callback instead of a digest, so that comparing two
// results compares exactly what a tag would be made from. Appending by pointer and length keeps
// zero bytes.
std::string hashed(const Settings &settings)
{
    std::string bytes;
    hash_page_settings(
        settings, [](void *out, const void *b, std::size_t n) { static_cast<std::string *>(out)->append(static_cast<const char *>(b), n); },
        &bytes);
    return bytes;
}

// Every setting that may change a page's bytes changes what the tag is made
// from; the others (which files are read, the log, the body's limit) do not.
TEST(PageSettings, ChangeWhatTheTagIsMadeFromExactlyWhenTheyShapeThePage)
{
    const std::string base = hashed(default_settings);
    for (const SettingRow &r : site_settings) {
        // One setting differs from the defaults at a time, so a difference in the bytes can only
        // come from this row.
        Settings changed = default_settings;
        const std::string value = taken_value(r);  // a text setting keeps a view of it
        set_setting(changed, r, value);
        // Checked in both directions: a row marked as shaping the page but not hashed fails, and
        // so does one that is hashed but not marked.
        EXPECT_EQ(hashed(changed) != base, r.shapes_page) << r.env;
    }
    // Texts carry their lengths: two settings cannot trade bytes unseen.
    Settings a = default_settings, b = default_settings;
    // Without lengths, "ab" followed by an empty text and "a" followed by "b" would both run
    // together as "ab".
    a.home_page_url = "ab";
    b.home_page_url = "a";
    b.bar_options = "b";
    EXPECT_NE(hashed(a), hashed(b));
}

// A file that cannot be opened fails the test under its path and then reads as empty, so every
// search in it fails too.
std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

// A webmaster finds each setting under the name each front end gives it.
TEST(SettingDocs, EverySettingIsDocumentedUnderEachOfItsNames)
{
    // SOURCE_DIR has to be a string literal, as it is joined to the path at compile time.
    const std::string manual = read_text(SOURCE_DIR "/man/tessaline.8.scd");
    const std::string nginx = read_text(SOURCE_DIR "/docs/nginx-module.md");
    const std::string apache = read_text(SOURCE_DIR "/docs/apache-module.md");
    const std::string offline = read_text(SOURCE_DIR "/docs/offline.md");
    for (const SettingRow &r : site_settings) {
        EXPECT_NE(manual.find(r.env), std::string::npos) << r.env << " in man/tessaline.8.scd";
        EXPECT_NE(nginx.find(r.nginx), std::string::npos) << r.nginx << " in docs/nginx-module.md";
        EXPECT_NE(apache.find(r.apache), std::string::npos) << r.apache << " in docs/apache-module.md";
        // A row with an empty render name has no option to look for; the others hold theirs
        // without the leading dashes, which are added for the search.
        if (!r.render.empty()) {
            EXPECT_NE(offline.find("--" + std::string(r.render)), std::string::npos) << r.render << " in docs/offline.md";
        }
    }
}

}  // namespace
