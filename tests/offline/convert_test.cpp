// tessaline convert: the gateway's translation and directives applied to
// files, and its failures, which leave nothing half-written behind.
#include <array>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "encodings/encoding_names.h"
#include "encodings/letter_table.h"
#include "encodings/translation.h"
#include "encodings/utf8.h"
#include "gateway/gateway.h"
#include "offline/offline.h"
#include "support/answer_variables.h"
#include "support/run_command.h"
#include "request/output.h"
#include "request/request.h"

namespace {

// Every byte value, then the letters of the table in the source encoding,
// repeated past two of the command's read blocks so that edges are crossed.
std::string letter_test_input(EncodingId source)
{
    std::string unit;
    for (int b = 0; b < 256; ++b)
        unit += static_cast<char>(b);
    // Not each encoding has a row of letters, so the index is checked before use. Without a row
    // the unit is just the 256 byte values and the line feed.
    if (index_of(source) < letter_rows.size()) {
        for (unsigned char letter : letter_rows[index_of(source)])
            unit += static_cast<char>(letter);
    }
    unit += '\n';
    std::string input;
    // Whole units are appended, so the result can run past 600 * 1024 = 614400 bytes. A unit
    // without letters has 257 bytes, and 2391 of them make 614487. As 257 is odd, edges at
    // multiples of a power of two fall on different bytes of the unit each time.
    while (input.size() < 600 * 1024)
        input += unit;
    return input;
}

// What translate_text makes of the text; a refused source leaves it as it is.
// UTF-8 on either side changes the length: the whole text written out as
// UTF-8, or read in as UTF-8 to its end.
std::string translated(std::string text, EncodingId source, EncodingId target)
{
    // This comes before the test of the target, so UTF-8 to UTF-8 is decoded too and malformed
    // bytes are treated as in any other conversion from UTF-8.
    if (source == EncodingId::utf8) {
        Utf8Carry carry{};
        // The extra utf8_carry_bytes leave room for what the flush adds behind the n decoded
        // bytes. The flush has to come last, since it ends a character still waiting in the carry
        // when the text stops.
        std::string out(text.size() + utf8_carry_bytes, '\0');
        std::size_t n = decode_utf8(text, out.data(), carry, code_point_map_for(target));
        out.resize(n + flush_utf8_carry(carry, out.data() + n));
        return out;
    }
    if (target == EncodingId::utf8) {
        // The buffer is sized for the worst case first, then cut to the length encode_utf8
        // reports.
        std::string out(utf8_room_for(text.size()), '\0');
        out.resize(encode_utf8(*utf8_map_for(source), text, out.data()));
        return out;
    }
    translate_text(text, source, target);
    return text;
}

struct EncodingPair {
    EncodingId from;
    EncodingId to;
};

// The code name serves twice: as the argument for -f and -t, and in the names of the generated
// tests.
std::string code_of(EncodingId id)
{
    return std::string(labels_of(id).code_name);
}

void PrintTo(const EncodingPair &pair, std::ostream *os)
{
    *os << code_of(pair.from) << " to " << code_of(pair.to);
}

// The pairs include each encoding with itself, so a conversion that changes no encoding is tested
// as well.
std::vector<EncodingPair> every_pair()
{
    std::vector<EncodingPair> pairs;
    for (EncodingId from : all_encodings())
        for (EncodingId to : all_encodings())
            pairs.push_back({from, to});
    return pairs;
}

class ConvertPairs : public ::testing::TestWithParam<EncodingPair> {};

// The command's output is held against the translation functions called directly on the whole
// text. A difference therefore points at the command's own work, such as reading in blocks or
// carrying a split character over an edge.
TEST_P(ConvertPairs, GivesWhatTheTranslationGives)
{
    ScratchFolder folder;
    std::string input = letter_test_input(GetParam().from);
    std::string file = folder.put("in.txt", input);
    CommandResult r = run_args({"convert", "-f", code_of(GetParam().from), "-t", code_of(GetParam().to), file});
    EXPECT_EQ(r.status, 0) << r.errors;
    // Converting a plain file says nothing on standard error.
    EXPECT_EQ(r.errors, "");
    std::string expected = translated(input, GetParam().from, GetParam().to);
    // The sizes are compared first and the contents through EXPECT_TRUE, because EXPECT_EQ on
    // strings of over 600 KB would print both into the report.
    ASSERT_EQ(r.output.size(), expected.size());
    EXPECT_TRUE(r.output == expected);
}

INSTANTIATE_TEST_SUITE_P(Every, ConvertPairs, ::testing::ValuesIn(every_pair()),
                         [](const ::testing::TestParamInfo<EncodingPair> &info) {
                             return code_of(info.param.from) + "_to_" + code_of(info.param.to);
                         });

TEST(Convert, ReadsStandardInputAndTakesEveryNameOfAnEncoding)
{
    std::string input = letter_test_input(EncodingId::cp1250);
    // The long options are used here together with names that are not the codes, and no file is
    // named, so the input comes from standard input.
    CommandRun run = command_with({"convert", "--from", "Windows", "--to", "Kamenici"});
    run.input = input;
    CommandResult r = run_command(run);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(r.output == translated(input, EncodingId::cp1250, EncodingId::kamenicky));
}

TEST(Convert, JoinsSeveralFilesInTheirOrder)
{
    ScratchFolder folder;
    // E8 is č in both encodings and passes unchanged, while 8A and 9A of the first file must
    // become A9 and B9. The expected output thus fixes both the conversion and the order of the
    // files.
    std::string a = folder.put("a.txt", "\x8a\x9a\n"), b = folder.put("b.txt", "\xe8\n");
    CommandResult r = run_args({"convert", "-f", "CP1250", "-t", "88592", a, b});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, "\xa9\xb9\n\xe8\n");  // Š š, then č
}

// A UTF-8 character that the input ends before finishing becomes a space for
// each of its bytes, with or without the directives.
TEST(Convert, EndsTheUtf8CharacterTheInputLeftUnfinished)
{
    struct Case {
        const char *to;
        const char *input;
        const char *output;
    };
    // C4 opens a two-byte character, so one byte is left over and gives one space. E2 82 is two
    // bytes of three and gives two. In the last case C4 8D is complete and becomes č, E8 in
    // CP1250, while F0 9F 98 is three bytes of four and gives three spaces.
    for (const Case &c : {Case{"88592", "ab\xc4", "ab "}, Case{"UTF-8", "ab\xe2\x82", "ab  "},
                          Case{"CP1250", "\xc4\x8d\xf0\x9f\x98", "\xe8   "}}) {
        for (bool directives : {false, true}) {
            std::vector<std::string> args{"convert", "-f", "UTF-8", "-t", c.to};
            if (directives)
                args.push_back("--directives");
            CommandRun run = command_with(args);
            run.input = c.input;
            CommandResult r = run_command(run);
            EXPECT_EQ(r.status, 0) << r.errors;
            EXPECT_EQ(r.output, c.output) << c.to << (directives ? " with directives" : "");
        }
    }
}

// Each name -f and -t take is listed once, in the line of the encoding it
// names: Latin2 under ISO-8859-2 alone, and windows-1252 as read only.
TEST(Convert, ListsEachNameOnceUnderTheEncodingItNames)
{
    CommandResult r = run_args({"convert", "--list"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    // A line counts once its line feed is found, so text after the last line feed would be left
    // out and the count below would differ.
    for (std::size_t at = 0, lf; (lf = r.output.find('\n', at)) != std::string::npos; at = lf + 1)
        lines.push_back(r.output.substr(at, lf - at));
    // The loop turns a line's index into an EncodingId, which makes sense only with one line for
    // each source encoding, so a wrong count stops the test.
    ASSERT_EQ(lines.size(), source_encoding_count);
    std::set<std::string> listed;
    std::size_t count = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto id = static_cast<EncodingId>(i);
        // An encoding that can be read but not chosen for readers has a dash in place of its code.
        std::string code = is_reader_encoding(id) ? code_of(id) : "-";
        // Searching backwards from position 0 can match only there, which makes this a test of the
        // line's beginning.
        EXPECT_EQ(lines[i].rfind(code + " ", 0), 0u) << lines[i];
        // The names start 7 characters on, the length of "names: ". The next step cuts the
        // read-only mark off; where there is none, find gives npos and substr keeps the whole
        // text.
        std::string names = lines[i].substr(lines[i].find("names: ") + 7);
        names = names.substr(0, names.find(" (read only"));
        // For the last name no comma is found, so comma becomes names.size() and the next start
        // lies 2 past it, which ends the loop. An empty list would still be looked at once and
        // fail as an empty name.
        for (std::size_t at = 0; at <= names.size();) {
            std::size_t comma = std::min(names.find(", ", at), names.size());
            std::string name = names.substr(at, comma - at);
            EXPECT_EQ(setting_encoding(name), id) << name << " in " << lines[i];
            std::string folded = name;
            for (char &c : folded)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // insert reports false in second when the folded name is already there, so two
            // spellings that differ only in case count as a repeat, even on different lines.
            EXPECT_TRUE(listed.insert(folded).second) << name << " listed twice";
            ++count;
            at = comma + 2;
        }
    }
    // The names are distinct and each is listed with its own encoding, so an equal count shows
    // that the list drops none of the table's names.
    EXPECT_EQ(count, setting_name_rows.size());
    EXPECT_TRUE(listed.contains("latin2"));  // under ISO-8859-2, as every name listed names its line's
}

// -f and -t read a name as a setting does: the web's and iconv's names first.
TEST(Convert, ReadsTheNamesAsSettingsAre)
{
    struct Case {
        const char *from;
        const char *input;
        const char *output;  // through -t UTF8
    };
    // The last two cases set close relatives apart. In ISO-8859-1 the byte 8A is no printable
    // character and comes out as a space, while windows-1252 reads it as Š and 80 as the euro
    // sign. E1 is á in both and becomes C3 A1.
    for (const Case &c : {Case{"latin2", "\xa9", "\xc5\xa0"}, Case{"LATIN2", "\xa9", "\xc5\xa0"},
                          Case{"Latin2", "\xa9", "\xc5\xa0"}, Case{"MAC", "\xe1", "\xc5\xa0"},
                          Case{"x-cp1250", "\x8a", "\xc5\xa0"}, Case{"IBM852", "\xe6", "\xc5\xa0"},
                          Case{"ISO-8859-1", "\x8a\xe1", " \xc3\xa1"},
                          Case{"windows-1252", "\x8a\x80\xe1", "\xc5\xa0\xe2\x82\xac\xc3\xa1"}}) {
        CommandRun run = command_with({"convert", "-f", c.from, "-t", "UTF8"});
        run.input = c.input;
        CommandResult r = run_command(run);
        EXPECT_EQ(r.status, 0) << c.from << ": " << r.errors;
        EXPECT_EQ(r.output, c.output) << c.from;
    }
    // The first three are names the command does not take as a source. The fourth names an
    // encoding that can be read but not written, so it is refused after -t although the cases
    // above accept it after -f.
    for (std::vector<std::string> args : {std::vector<std::string>{"convert", "-f", "latin-2", "-t", "UTF8"},
                                          {"convert", "-f", "koi8-r", "-t", "UTF8"},
                                          {"convert", "-f", "Macintosh", "-t", "UTF8"},
                                          {"convert", "-f", "CP1250", "-t", "windows-1252"}}) {
        CommandResult r = run_args(args);
        EXPECT_EQ(r.status, 2) << args[2] << " " << args[4];
        EXPECT_EQ(r.output, "");
    }
}

// --- directives ---

// The document's body as the gateway serves it through the given gateway.
std::string gateway_body(const std::string &document_path, const std::string &gateway_name)
{
    std::string script = "SCRIPT_NAME=/cgi-bin/" + gateway_name;
    std::string translated_path = "PATH_TRANSLATED=" + document_path;
    std::array<std::string, 5> texts{"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", script,
                                     "PATH_INFO=/page.html", translated_path};
    // One slot more than there are texts: it stays null and marks the end of the list for
    // answer_variables.
    std::array<char *, 6> params{};
    for (std::size_t i = 0; i < texts.size(); ++i)
        params[i] = texts[i].data();
    std::string response = answer_variables(params.data(), "tessaline");
    std::size_t header_end = response.find("\n\n");
    // A response without an empty line is returned whole, so the failing comparison shows what the
    // gateway said.
    return header_end == std::string::npos ? response : response.substr(header_end + 2);
}

std::string converted_with_directives(const std::string &input, EncodingId from, EncodingId to)
{
    ScratchFolder folder;
    CommandRun run = command_with({"convert", "--directives", "-f", code_of(from), "-t", code_of(to)});
    run.input = input;
    CommandResult r = run_command(run);
    EXPECT_EQ(r.status, 0) << r.errors;
    return r.output;
}

// The name is also the test's suffix in GoogleTest, so it must be unique and hold only letters,
// digits and underscores.
struct DirectiveCase {
    std::string name;
    std::string input;
    std::string expected;  // CP1250 into ISO-8859-2
};

void PrintTo(const DirectiveCase &c, std::ostream *os)
{
    *os << c.name;
}

class ConvertDirectives : public ::testing::TestWithParam<DirectiveCase> {};

TEST_P(ConvertDirectives, CarriesThemOut)
{
    EXPECT_EQ(converted_with_directives(GetParam().input, EncodingId::cp1250, EncodingId::iso8859_2),
              GetParam().expected);
}

// Once the source is ISO-8859-2, source and target agree: B9 before the directive is ą in CP1250
// and becomes B1, but after it B9 stays as it is. NOCODE keeps 9A unconverted across lines until
// CODE, in either case of letters, yet __CHARSET__ is filled in even there. BAR and BARDEF are
// left in the text as comments, and their lines are converted like others.
INSTANTIATE_TEST_SUITE_P(Cases, ConvertDirectives, ::testing::Values(
    DirectiveCase{"nocode_line_and_after_unconverted", "\x9a\n<!--NOCODE-->\x9a\n\x9a\n<!--code-->\x9a\n\x9a\n",
                  "\xb9\n<!--NOCODE-->\x9a\n\x9a\n<!--code-->\xb9\n\xb9\n"},
    DirectiveCase{"mycharset_sets_the_source", "\xb9\n<!--MYCHARSET=88592-->\xb9\n\xb9\n",
                  "\xb1\n<!--MYCHARSET=88592-->\xb9\n\xb9\n"},
    DirectiveCase{"charset_placeholder_filled_in", "cs=__CHARSET__ <!--NOCODE--> __CHARSET__\n",
                  "cs=88592 <!--NOCODE--> 88592\n"},
    DirectiveCase{"bar_stays_a_comment", "a <!--BAR LONG--> \x9a\n", "a <!--BAR LONG--> \xb9\n"},
    DirectiveCase{"no_bar_after_the_end", "<!--BARDEF ALWAYS-->\n\x9a", "<!--BARDEF ALWAYS-->\n\xb9"}),
    [](const ::testing::TestParamInfo<DirectiveCase> &info) { return info.param.name; });

TEST(ConvertDirectivesLikeTheGateway, AcrossPiecesAndBlocks)
{
    // Directives at and across the edges of pieces and read blocks, in a
    // document with no BAR: the gateway's body, byte for byte, but for the
    // MYCHARSET directives, which name the converted file's own encoding.
    std::string document;
    for (int i = 0; document.size() < 700 * 1024; ++i) {
        document += std::string(static_cast<std::size_t>(i % 600), 'x') + "\x9a\xe8";
        document += i % 7 == 0 ? "<!--NOCODE-->" : i % 7 == 3 ? "<!--CODE-->" : "";
        document += i % 11 == 0 ? "<!--MYCHARSET=88592-->" : i % 11 == 5 ? "<!--MYCHARSET=CP1250-->" : "";
        document += i % 5 == 0 ? "__CHARSET__\n" : "\n";
    }
    ScratchFolder folder;
    std::string path = folder.put("page.html", document);
    // The names are left out of the comparison: which directives name the
    // new encoding is checked on its own.
    auto without_names = [](std::string text) {
        // The opening is 14 characters long. For a directive at 0 naming 88592 the closing arrow
        // is at 19, so 19 - 0 - 14 = 5 characters go and an empty name remains. The search resumes
        // at at + 1, since from at it would find the same directive for ever.
        for (std::size_t at = text.find("<!--MYCHARSET="); at != std::string::npos;
             at = text.find("<!--MYCHARSET=", at + 1))
            text.erase(at + 14, text.find("-->", at) - at - 14);
        return text;
    };
    for (EncodingId to : {EncodingId::kamenicky, EncodingId::mac}) {
        // The name of the gateway fixes the target. The command must be told CP1250 as its source,
        // because the bodies agree only if both begin reading the document in the same encoding.
        std::string expected = without_names(gateway_body(path, gateway_name(to)));
        EXPECT_TRUE(without_names(converted_with_directives(document, EncodingId::cp1250, to)) == expected)
            << code_of(to);
    }
}

// --- failures ---

struct ConvertFailures : public ::testing::Test {
    ScratchFolder folder;
    std::string input = letter_test_input(EncodingId::cp1250);
    // Members are initialised in the order of their declaration, so this must stay below input,
    // from which it is computed.
    std::string converted = translated(input, EncodingId::cp1250, EncodingId::iso8859_2);
};

TEST_F(ConvertFailures, UnknownEncodingIsAUsageError)
{
    // Two unknown names, a missing -f and an unknown option each end with status 2, an empty
    // standard output and a message that begins with the command's name.
    for (std::vector<std::string> args : {std::vector<std::string>{"convert", "-f", "EBCDIC", "-t", "88592"},
                                          {"convert", "-f", "CP1250", "-t", "KLINGON"},
                                          {"convert", "-t", "88592"},
                                          {"convert", "-f", "CP1250", "-t", "88592", "--bogus"}}) {
        CommandResult r = run_args(args);
        EXPECT_EQ(r.status, 2) << args[2];
        EXPECT_EQ(r.output, "");
        EXPECT_NE(r.errors.find("tessaline convert: "), std::string::npos) << r.errors;
    }
    CommandResult r = run_args({"convert", "-f", "EBCDIC", "-t", "88592"});
    EXPECT_NE(r.errors.find("unknown encoding EBCDIC"), std::string::npos) << r.errors;
}

TEST_F(ConvertFailures, MissingOrUnreadableInputWritesNothing)
{
    std::string good = folder.put("good.txt", input);
    std::string out = folder.put("out.txt", "old\n");
    // The second path is the scratch folder itself: it exists but cannot be read as a file, so a
    // check for existence alone would let it through.
    for (std::string bad : {folder.path + "/missing.txt", folder.path}) {
        // The good file comes first on purpose. A command that wrote as it read would already have
        // sent its conversion out before it met the bad one.
        CommandResult r = run_args({"convert", "-f", "CP1250", "-t", "88592", good, bad});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "") << "standard output got bytes before the bad input was found";
        EXPECT_NE(r.errors.find("cannot read " + bad), std::string::npos) << r.errors;
        r = run_args({"convert", "-f", "CP1250", "-t", "88592", "-o", out, good, bad});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(out), "old\n");
    }
    // The listing shows that no temporary file is left from the refused runs.
    EXPECT_EQ(folder_names(folder.path), (std::vector<std::string>{"good.txt", "out.txt"}));
}

TEST_F(ConvertFailures, FullDeviceIsReported)
{
    std::string file = folder.put("in.txt", input);
    CommandRun to_stdout = command_with({"convert", "-f", "CP1250", "-t", "88592", file});
    // On Linux a write to /dev/full fails with ENOSPC, which tests the reporting of write errors
    // without filling a disk. The two runs reach it as standard output and as the file named with
    // -o.
    to_stdout.output_file = "/dev/full";
    CommandRun to_output = command_with({"convert", "-f", "CP1250", "-t", "88592", "-o", "/dev/full", file});
    for (const CommandRun &run : {to_stdout, to_output}) {
        CommandResult r = run_command(run);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.errors.find("No space left on device"), std::string::npos) << r.errors;
    }
}

TEST_F(ConvertFailures, DiskFillingUpKeepsTheOldFileWhole)
{
    std::string file = folder.put("in.txt", input);
    std::string out = folder.put("out.txt", "old\n");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    CommandRun into = command_with({"convert", "-f", "CP1250", "-t", "88592", "-o", out, file});
    CommandRun in_place = command_with({"convert", "-f", "CP1250", "-t", "88592", "--in-place", file});
    for (CommandRun run : {into, in_place}) {
        // Between two 8-bit encodings the length stays the same, so the output needs at least
        // 614400 bytes and the limit of 102400 is met partway through the writing.
        run.file_size_limit = 100 * 1024;  // less than the conversion needs
        CommandResult r = run_command(run);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.errors.find("cannot write"), std::string::npos) << r.errors;
    }
    EXPECT_EQ(read_file(out), "old\n");
    // Converting in place must not spoil its own source: after the failed write the input has its
    // old bytes and, as checked below, its old mode.
    EXPECT_TRUE(read_file(file) == input);
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(folder_names(folder.path), (std::vector<std::string>{"in.txt", "out.txt"}));
}

TEST_F(ConvertFailures, InPlaceConvertsEveryFileItCanAndKeepsTheirModes)
{
    std::string a = folder.put("a.txt", input), b = folder.put("sub/b.txt", input);
    ASSERT_EQ(chmod(a.c_str(), 0600), 0);
    ASSERT_EQ(chmod(b.c_str(), 0755), 0);
    std::string missing = folder.path + "/missing.txt";
    // The missing file stands between the two good ones, so the conversion of the second proves
    // that the run goes on after a failure, which is still reported by status 1.
    CommandResult r = run_args({"convert", "-f", "CP1250", "-t", "88592", "-i", a, missing, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("cannot read " + missing), std::string::npos) << r.errors;
    EXPECT_EQ(r.output, "");
    // The two modes differ from each other, so a single fixed mode given to each new file could
    // not pass.
    for (auto [path, mode] : {std::pair{a, 0600u}, std::pair{b, 0755u}}) {
        EXPECT_TRUE(read_file(path) == converted) << path;
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode) << path;
    }
    EXPECT_EQ(folder_names(folder.path), (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(folder_names(folder.path + "/sub"), (std::vector<std::string>{"b.txt"}));
}

TEST_F(ConvertFailures, OutputReplacesTheFileWhole)
{
    std::string file = folder.put("in.txt", input);
    // The old file is twice as long as the new text. Writing over it without cutting it off would
    // leave a tail of the letter o.
    std::string out = folder.put("out.txt", std::string(2 * input.size(), 'o'));
    CommandResult r = run_args({"convert", "-f", "CP1250", "-t", "88592", "-o", out, file});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(read_file(out) == converted);
    EXPECT_EQ(folder_names(folder.path), (std::vector<std::string>{"in.txt", "out.txt"}));
}

// --- a web server's request never reaches a command ---

// Apache hands a query's words to a CGI program as its arguments: the
// gateway serves its page, and the command, started as a CGI program, runs
// nothing; neither writes a file.
TEST(ConvertUnderAServer, WordsOfAQueryServeThePageAndRunNoCommand)
{
    ScratchFolder folder;
    std::string page = folder.put("page.html", "\x9a\n");
    std::string out = folder.path + "/written.txt";
    CommandRun run = command_with({"convert", "-f", "CP1250", "-t", "88592", "-o", out, page});
    // These variables mark the process as started by a web server. The query repeats the command's
    // words joined by plus signs, the form from which a server makes the arguments already set
    // above.
    run.env = {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"},
               {"SCRIPT_NAME", "/cgi-bin/to88592.exe"}, {"PATH_INFO", "/page.html"},
               {"PATH_TRANSLATED", page}, {"QUERY_STRING", "convert+-f+CP1250+-t+88592+-o+" + out}};
    CommandResult command = run_command(run);
    // In that environment the command refuses to run despite complete and valid arguments, and it
    // explains itself on standard error alone.
    EXPECT_EQ(command.status, 1);
    EXPECT_EQ(command.output, "");
    EXPECT_NE(command.errors.find("the gateway names serve requests"), std::string::npos) << command.errors;
    // The same arguments and variables now go to the CGI program under a gateway's name. It
    // ignores the words and serves the page in ISO-8859-2, where š is B9 instead of 9A.
    run.program = cgi_program_path();
    run.program_name = folder.path + "/to88592.exe";
    CommandResult gateway = run_command(run);
    EXPECT_EQ(gateway.status, 0);
    EXPECT_EQ(gateway.output, "Content-Type: text/html\n\n\xb9\n");
    // Had either program obeyed -o, written.txt would be in this listing.
    EXPECT_EQ(folder_names(folder.path), (std::vector<std::string>{"page.html"}));
}

}  // namespace
