// tessaline convert for a whole site that moves to another encoding: the
// names iconv users and the web give the encodings, pages whose own
// declaration says what they are written in, declarations and directives
// that name the new encoding, and folders converted file by file.
#include <array>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/answer_variables.h"
#include "support/run_command.h"
#include "request/output.h"
#include "request/request.h"

namespace {

// "Š" in each encoding, by the published code pages.
struct NamedEncoding {
    const char *name;    // as a user types it
    std::string letter;  // Š in that encoding
};

// GoogleTest finds this overload by argument-dependent lookup when it reports a parameter. Without
// it a failure would show the struct as a dump of its bytes.
void PrintTo(const NamedEncoding &c, std::ostream *os) { *os << c.name; }

class ConvertNames : public ::testing::TestWithParam<NamedEncoding> {};

// Each name runs in three spellings and in both directions, through standard input. As source it
// must turn its own byte for Š into UTF-8, and as target it must give that byte back, so a name
// bound to the wrong code page shows up in at least one comparison.
TEST_P(ConvertNames, SelectTheirEncodingEitherWayInAnyCase)
{
    std::string name = GetParam().name;
    std::string lower = name, upper = name;
    // The cast to unsigned char matters because tolower and toupper are undefined for negative
    // values other than EOF, which a plain char above 0x7F can be.
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string &spelled : {name, lower, upper}) {
        CommandRun from = command_with({"convert", "-f", spelled, "-t", "UTF-8", "x.txt"});
        from.args.pop_back();  // standard input
        from.input = GetParam().letter;
        CommandResult r = run_command(from);
        EXPECT_EQ(r.status, 0) << spelled << ": " << r.errors;
        // C5 A0 is U+0160: the lead byte carries 00101 and the second byte 100000, which together
        // make 0x160.
        EXPECT_EQ(r.output, "\xc5\xa0") << "-f " << spelled;
        CommandRun to = command_with({"convert", "-f", "UTF-8", "-t", spelled});
        to.input = "\xc5\xa0";
        r = run_command(to);
        EXPECT_EQ(r.output, GetParam().letter) << "-t " << spelled;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ConvertNames, ::testing::Values(
    NamedEncoding{"windows-1250", "\x8a"},
    NamedEncoding{"ISO-8859-2", "\xa9"},
    NamedEncoding{"ISO8859-2", "\xa9"},
    NamedEncoding{"ISO_8859-2", "\xa9"},
    NamedEncoding{"LATIN2", "\xa9"},  // as iconv means it, not the registry's PC Latin 2
    NamedEncoding{"IBM852", "\xe6"},
    NamedEncoding{"852", "\xe6"},
    NamedEncoding{"MACCENTRALEUROPE", "\xe1"},
    NamedEncoding{"x-mac-ce", "\xe1"},
    NamedEncoding{"KEYBCS2", "\x9b"},
    NamedEncoding{"KOI8-CS", "\xf3"},
    NamedEncoding{"UTF-8", "\xc5\xa0"},
    NamedEncoding{"CP1250", "\x8a"},  // the registry's own names still serve
    NamedEncoding{"PCLatin2", "\xe6"}),
    [](const auto &info) {
        std::string name;
        // GoogleTest takes only letters, digits and underscores in a test name and refuses
        // duplicates. The dash therefore gets its own spelling: ISO-8859-2 becomes
        // ISO_dash_8859_dash_2 and ISO_8859-2 becomes ISO_8859_dash_2, where a plain underscore
        // for both would make them collide.
        for (char c : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : c == '-' ? "_dash_" : "_";
        return name;
    });

TEST(ConvertNames, TheListShowsThemWithTheirEncoding)
{
    CommandResult r = run_args({"convert", "--list"});
    ASSERT_EQ(r.status, 0);
    for (auto [code, name] : {std::pair{"CP1250", "windows-1250"}, std::pair{"88592", "LATIN2"},
                              std::pair{"88592", "ISO_8859-2"}, std::pair{"CP852", "IBM852"},
                              std::pair{"MAC", "MACCENTRALEUROPE"}, std::pair{"KOI8CS", "KOI8-CS"}}) {
        // The line feed before the code and the space after it tie the match to the start of a
        // line, so that CP1250 appearing among the names of some line is not taken for the line's
        // code. The position found is that of the line feed, which is why the search for the end
        // starts one further on.
        std::size_t line = r.output.find(std::string("\n") + code + " ");
        if (std::string_view(code) == "ASCII")
            line = 0;
        // This has to stop the test: substr throws std::out_of_range when it starts at npos.
        ASSERT_NE(line, std::string::npos) << code;
        std::size_t end = r.output.find('\n', line + 1);
        // Listed once, in one spelling; a name is matched in any case.
        std::string listed = r.output.substr(line, end - line), sought = std::string(" ") + name;
        // Both sides are folded to lower case in place. The sought text keeps its leading space,
        // so " latin2" is not found inside " pclatin2".
        for (std::string *text : {&listed, &sought})
            for (char &c : *text)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(listed.find(sought), std::string::npos) << name << " not on " << code << "'s line";
    }
}

// --- the declarations of converted pages ---

struct DeclarationCase {
    // It becomes part of the GoogleTest name through the generator at the end of the list, so it
    // must be unique and made of letters, digits and underscores.
    const char              *name;
    std::vector<std::string> args;   // after "convert"
    // The ending takes part in the result: in the cases below pages named .html, .htm or .cz, and
    // standard input, get their declarations renamed, while a .txt input keeps a meta tag as plain
    // words.
    std::string              file;   // the input's name; "-" for standard input
    std::string              input;
    std::string              output;
};

void PrintTo(const DeclarationCase &c, std::ostream *os) { *os << c.name; }

class ConvertedDeclarations : public ::testing::TestWithParam<DeclarationCase> {};

// The case's arguments go after "convert", and the input arrives either as a scratch file named
// last or on standard input. The output is compared whole, so a declaration must change without
// disturbing the bytes around it.
TEST_P(ConvertedDeclarations, NameTheNewEncoding)
{
    const DeclarationCase &c = GetParam();
    ScratchFolder folder;
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandRun run = command_with(args);
    if (c.file == "-")
        run.input = c.input;
    else
        run.args.push_back(folder.put(c.file, c.input));
    CommandResult r = run_command(run);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, c.output);
}

// The case that uses this splits its literals before "ad" because a and d are hex digits: written
// together, "\xf8ad" would be read as one overlong escape.
const std::string meta_1250 = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1250\">";

// With --declared, a byte order mark or a known declaration wins over -f: A9 under a declared
// iso-8859-2 is Š and becomes C5 A0, though -f says CP1250. An unknown label falls back to a later
// known one, then to -f, and is renamed all the same. Page declarations receive the web's name,
// such as UTF-8 or windows-1250, while MYCHARSET receives the short code, UTF8 or CP1250. A
// MYCHARSET standing after NOCODE does not act and so keeps its name.
INSTANTIATE_TEST_SUITE_P(Cases, ConvertedDeclarations, ::testing::Values(
    DeclarationCase{"html_to_utf8", {"-f", "CP1250", "-t", "UTF8"}, "a.html", meta_1250 + "\xfa\xf8" "ad",
                    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\xc3\xba\xc5\x99" "ad"},
    DeclarationCase{"xml_and_meta_to_latin2", {"-f", "CP1250", "-t", "88592"}, "a.htm",
                    "<?xml version='1.0' encoding='cp1250'?><META CHARSET=cp1250>\x9a",
                    "<?xml version='1.0' encoding='ISO-8859-2'?><META CHARSET=ISO-8859-2>\xb9"},
    DeclarationCase{"kamenicky_by_its_own_name", {"-f", "CP1250", "-t", "KEYBCS2"}, "a.cz",
                    "<meta charset=\"windows-1250\">", "<meta charset=\"KEYBCS2\">"},
    DeclarationCase{"standard_input_is_a_page", {"-f", "CP1250", "-t", "UTF8"}, "-", "<meta charset=cp1250>",
                    "<meta charset=UTF-8>"},
    DeclarationCase{"plain_text_keeps_its_words", {"-f", "CP1250", "-t", "UTF8"}, "a.txt", "<meta charset=cp1250>",
                    "<meta charset=cp1250>"},
    DeclarationCase{"a_byte_order_mark_goes_for_an_8_bit_file", {"-f", "UTF8", "-t", "CP1250"}, "a.txt",
                    "\xef\xbb\xbf\xc5\xa0", "\x8a"},
    DeclarationCase{"a_byte_order_mark_stays_for_utf8", {"-f", "UTF8", "-t", "UTF8"}, "a.html",
                    "\xef\xbb\xbf<meta charset=utf-8>", "\xef\xbb\xbf<meta charset=UTF-8>"},
    DeclarationCase{"declared_decides", {"--declared", "-f", "CP1250", "-t", "UTF8"}, "a.html",
                    "<meta charset=iso-8859-2>\xa9", "<meta charset=UTF-8>\xc5\xa0"},
    DeclarationCase{"declared_by_the_byte_order_mark", {"--declared", "-f", "CP1250", "-t", "88592"}, "a.html",
                    "\xef\xbb\xbf\xc5\xa0", "\xa9"},
    DeclarationCase{"declared_then_from", {"--declared", "-f", "88592", "-t", "UTF8"}, "a.html", "<p>\xa9",
                    "<p>\xc5\xa0"},
    DeclarationCase{"an_unknown_declaration_then_from", {"--declared", "-f", "88592", "-t", "UTF8"}, "a.html",
                    "<meta charset=x-mac-cyrillic>\xa9", "<meta charset=UTF-8>\xc5\xa0"},
    DeclarationCase{"an_unknown_label_is_passed_over", {"--declared", "-f", "CP1250", "-t", "UTF8"}, "a.html",
                    "<meta charset=bogus><meta charset=latin2>\xa9",
                    "<meta charset=UTF-8><meta charset=UTF-8>\xc5\xa0"},
    DeclarationCase{"an_xml_declaration_after_a_byte_order_mark", {"--declared", "-t", "88592"}, "a.html",
                    "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"windows-1250\"?>\xc5\xa0",
                    "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?>\xa9"},
    DeclarationCase{"content_with_other_parameters", {"--declared", "-t", "UTF8"}, "a.html",
                    "<meta http-equiv=Content-Type content='text/html; charset=iso-8859-2; level=1'>\xa9",
                    "<meta http-equiv=Content-Type content='text/html; charset=UTF-8; level=1'>\xc5\xa0"},
    DeclarationCase{"declared_latin1_is_windows_1252", {"--declared", "-t", "UTF8"}, "a.html",
                    "<meta charset=latin1>\x8a\x80", "<meta charset=UTF-8>\xc5\xa0\xe2\x82\xac"},
    DeclarationCase{"declared_with_directives", {"--declared", "--directives", "-t", "CP1250"}, "a.html",
                    std::string(700, ' ') + "<meta charset=latin2>\n\xa9\n<!--MYCHARSET=UTF-8-->\xc5\xa0",
                    std::string(700, ' ') + "<meta charset=windows-1250>\n\x8a\n<!--MYCHARSET=CP1250-->\x8a"},
    DeclarationCase{"mycharset_names_the_target", {"--directives", "-f", "CP1250", "-t", "UTF-8"}, "a.txt",
                    "<!--MYCHARSET=ISO-8859-2-->\xe1\n<!--MYCHARSET=nonsense-->\xe1\n",
                    "<!--MYCHARSET=UTF8-->\xc3\xa1\n<!--MYCHARSET=UTF8-->\xc3\xa1\n"},
    DeclarationCase{"a_mycharset_that_does_not_act_keeps_its_name", {"--directives", "-f", "CP1250", "-t", "UTF-8"},
                    "a.txt", "<!--NOCODE--><!--MYCHARSET=ISO-8859-2-->\n", "<!--NOCODE--><!--MYCHARSET=ISO-8859-2-->\n"},
    DeclarationCase{"without_directives_mycharset_stays", {"-f", "88592", "-t", "UTF-8"}, "a.txt",
                    "<!--MYCHARSET=ISO-8859-2-->\xe1", "<!--MYCHARSET=ISO-8859-2-->\xc3\xa1"}),
    [](const auto &info) { return std::string(info.param.name); });

// Some cases above run with --declared and no -f. Here neither is given, which is a usage error
// with status 2, even though there is input waiting to be converted.
TEST(ConvertedDeclarations, DeclaredNeedsNoFromButEverythingElseDoes)
{
    CommandRun run = command_with({"convert", "-t", "UTF8"});
    run.input = "\x8a";
    CommandResult r = run_command(run);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.errors.find("both -f FROM and -t TO are needed"), std::string::npos) << r.errors;
}

// The body a gateway sends for the file, whatever its header.
std::string served_body(const std::string &path, const std::string &gateway)
{
    // The script name selects the encoding served: to88592.exe answers in ISO-8859-2,
    // toKEYBCS2.exe in Kamenický.
    std::string script = "SCRIPT_NAME=/cgi-bin/" + gateway, translated = "PATH_TRANSLATED=" + path;
    std::array<std::string, 5> texts{"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", script,
                                     "PATH_INFO=/page.html", translated};
    // Six slots for five texts: the braces set them to null, and the last stays null to end the
    // list, as in a C environment array. The pointers lead into the strings of texts, which must
    // stay alive and unchanged until the answer has been made.
    std::array<char *, 6> params{};
    for (std::size_t i = 0; i < texts.size(); ++i)
        params[i] = texts[i].data();
    std::string response = answer_variables(params.data(), "tessaline");
    // An empty line ends the header, and adding 2 steps over its two line feeds to the first byte
    // of the body.
    return response.substr(response.find("\n\n") + 2);
}

// A page moved to UTF-8 with its directives reads as before when a gateway
// serves it again: its MYCHARSET directive says UTF-8 now.
TEST(ConvertedDeclarations, APageMovedWithItsDirectivesIsServedAsBefore)
{
    ScratchFolder folder;
    // The bytes tell the two sources apart. Under the directive's ISO-8859-2, A9 is Š and BB is ť;
    // under the CP1250 given with -f they would be © and ». The conversion is right only if the
    // directive overrides -f from its place onwards.
    std::string old_page = folder.put("old.html", "<!--MYCHARSET=ISO-8859-2-->\nstr\xe1nka \xa9\xbb\n<!--NOCODE-->x\n");
    std::string moved = folder.path + "/moved.html";
    CommandResult r = run_args({"convert", "--directives", "-f", "CP1250", "-t", "UTF-8", "-o", moved, old_page});
    ASSERT_EQ(r.status, 0) << r.errors;
    // The directive with UTF8 is 21 characters long, so 23 characters also take in the line feed
    // and the first letter of the text.
    EXPECT_EQ(read_file(moved).substr(0, 23), "<!--MYCHARSET=UTF8-->\ns");
    for (const char *gateway : {"toCP1250.exe", "to88592.exe", "toKEYBCS2.exe"}) {
        std::string again = served_body(moved, gateway), before = served_body(old_page, gateway);
        // The first line holds the directive, whose name differs between the two pages by design,
        // so the comparison starts at the first line feed.
        EXPECT_EQ(again.substr(again.find('\n')), before.substr(before.find('\n'))) << gateway;
    }
}

// --- whole folders ---

class ConvertFolders : public ::testing::Test {
protected:
    // The site holds four documents, in two encodings and at three depths, among entries that must
    // be left alone: a picture, a hidden folder, a hidden file and three links. Nearly all of them
    // contain 8A, which a conversion from CP1250 would change, so a file touched by mistake shows
    // it.
    void SetUp() override
    {
        site = folder.path + "/site";
        folder.put("site/index.html", "<meta charset=windows-1250>\x8a\n");
        folder.put("site/clanky/zprava.htm", "<meta charset=\"iso-8859-2\">\xa9\n");
        folder.put("site/clanky/hluboko/text.txt", "\x8a\n");
        folder.put("site/clanky/zprava.cz", "\x9a\n");
        folder.put("site/obrazek.gif", "GIF89a\x8a");
        folder.put("site/.git/config.html", "\x8a");
        folder.put("site/.skryty.html", "\x8a");
        folder.put("outside/page.html", "\x8a");
        // One link leads to a folder outside the site and one to a file outside it. The third
        // points back at index.html, which would be converted a second time if links were
        // followed.
        std::filesystem::create_symlink(folder.path + "/outside", site + "/venku");
        std::filesystem::create_symlink(folder.path + "/outside/page.html", site + "/odkaz.html");
        std::filesystem::create_symlink(site + "/index.html", site + "/uvod.html");
    }

    // GoogleTest builds a new fixture object for each test, so a conversion in place in one test
    // does not reach the site another test sees.
    ScratchFolder folder;
    std::string site;
};

TEST_F(ConvertFolders, InPlaceConvertEveryDocumentOnceAndNothingElse)
{
    // The mode is set apart from the usual defaults, so that the check at the end can tell a kept
    // mode from one a newly created file would get.
    ASSERT_EQ(chmod((site + "/clanky/zprava.htm").c_str(), 0640), 0);
    CommandResult r = run_args({"convert", "-r", "--in-place", "--declared", "-f", "CP1250", "-t", "UTF8", site});
    EXPECT_EQ(r.status, 0) << r.errors;
    // The summary goes to standard error even on success, and comparing it whole shows that
    // nothing else was reported. The four are index.html, zprava.htm, text.txt and zprava.cz.
    EXPECT_EQ(r.errors, "tessaline convert: 4 files converted, 0 failed\n");
    EXPECT_EQ(read_file(site + "/index.html"), "<meta charset=UTF-8>\xc5\xa0\n");
    EXPECT_EQ(read_file(site + "/clanky/zprava.htm"), "<meta charset=\"UTF-8\">\xc5\xa0\n");
    EXPECT_EQ(read_file(site + "/clanky/hluboko/text.txt"), "\xc5\xa0\n");
    EXPECT_EQ(read_file(site + "/clanky/zprava.cz"), "\xc5\xa1\n");
    // Not documents, hidden, or reached through a link: as they were.
    EXPECT_EQ(read_file(site + "/obrazek.gif"), "GIF89a\x8a");
    EXPECT_EQ(read_file(site + "/.git/config.html"), "\x8a");
    EXPECT_EQ(read_file(site + "/.skryty.html"), "\x8a");
    EXPECT_EQ(read_file(folder.path + "/outside/page.html"), "\x8a");
    // A link replaced by a regular file would still read correctly, so the kind of entry is
    // checked as well.
    EXPECT_TRUE(std::filesystem::is_symlink(site + "/uvod.html"));
    struct stat status;
    ASSERT_EQ(stat((site + "/clanky/zprava.htm").c_str(), &status), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions with the set-id and
    // sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // The exact listing also shows that no temporary file stays behind next to the converted ones.
    EXPECT_EQ(folder_names(site + "/clanky"), (std::vector<std::string>{"hluboko", "zprava.cz", "zprava.htm"}));
}

TEST_F(ConvertFolders, IntoAnotherFolderLeaveTheSiteAsItIs)
{
    std::string out = folder.path + "/out";
    CommandResult r = run_args({"convert", "-r", "-f", "CP1250", "-t", "88592", "-o", out, site});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "tessaline convert: 4 files converted, 0 failed\n");
    EXPECT_EQ(read_file(out + "/index.html"), "<meta charset=ISO-8859-2>\xa9\n");
    EXPECT_EQ(read_file(out + "/clanky/hluboko/text.txt"), "\xa9\n");
    EXPECT_EQ(read_file(site + "/index.html"), "<meta charset=windows-1250>\x8a\n");
    // The output folder did not exist before the run. It receives converted documents and the
    // folders that hold them, but no copy of the picture, the hidden entries or the links.
    EXPECT_EQ(folder_names(out), (std::vector<std::string>{"clanky", "index.html"}));
}

TEST_F(ConvertFolders, AFileThatFailsLeavesTheOthersConverted)
{
    std::string out = folder.path + "/out";
    // A plain file takes the place of the folder that three of the four documents need. Only
    // index.html can be written, hence 1 converted and 3 failed, and the obstacle itself must
    // survive.
    folder.put("out/clanky", "a file where a folder should be");
    CommandResult r = run_args({"convert", "-r", "-f", "CP1250", "-t", "88592", "-o", out, site});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("tessaline convert: 1 file converted, 3 failed\n"), std::string::npos) << r.errors;
    EXPECT_EQ(read_file(out + "/index.html"), "<meta charset=ISO-8859-2>\xa9\n");
    EXPECT_EQ(read_file(out + "/clanky"), "a file where a folder should be");
}

TEST_F(ConvertFolders, AMissingFolderIsAFailureOfItsOwn)
{
    // The missing folder comes first, so the four conversions show that the run goes on after it.
    // It counts as one failure and makes the status 1.
    CommandResult r = run_args({"convert", "-r", "-i", "-f", "CP1250", "-t", "88592", folder.path + "/none", site});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("cannot read " + folder.path + "/none"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("4 files converted, 1 failed"), std::string::npos) << r.errors;
}

TEST_F(ConvertFolders, NeedInPlaceOrAnOutputFolder)
{
    // Without a destination the command is refused with status 2, the status of a usage error,
    // before a file is changed.
    CommandResult r = run_args({"convert", "-r", "-f", "CP1250", "-t", "88592", site});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(site + "/index.html"), "<meta charset=windows-1250>\x8a\n");
}

}  // namespace
