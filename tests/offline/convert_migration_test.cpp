// tessaline convert moving a site to another encoding without damage: a
// file whose encoding cannot be told is left, a file that is UTF-8 already
// is not encoded twice, a second run changes nothing, and --dry-run says
// what a run would do.
#include <cctype>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "offline/offline.h"
#include "support/run_command.h"

namespace {

// "Příliš žluťoučký kůň, Žďár" in ISO-8859-2 and in UTF-8.
const std::string latin2_text = "P\xf8\xedli\xb9 \xbelu\xbbou\xe8k\xfd k\xf9\xf2, \xae\xef\xe1r\n";
// Twelve of the 27 Latin-2 bytes lie outside ASCII and take two bytes each here, so this is 27 +
// 12 = 39 bytes; the dry-run test counts on these sizes. When editing either text, keep a digit or
// a letter from a to f from following a \x escape directly, since the escape would swallow it.
const std::string utf8_text = "P\xc5\x99\xc3\xadli\xc5\xa1 \xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd k\xc5\xaf\xc5\x88, "
                              "\xc5\xbd\xc4\x8f\xc3\xa1r\n";

struct stat status_of(const std::string &path)
{
    // Zeroed first, so a failed stat reports the path and gives back an empty status. EXPECT is
    // used because ASSERT cannot stand in a function that returns a value.
    struct stat status{};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

// The case of a municipal site: pages that declare ISO-8859-2 and a notice
// board in plain text that declares nothing.
class ConvertMigration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The page is 52 bytes of markup and 27 of text, 79 in all. The dry-run test expects that
        // number, so changing the markup here changes the message there.
        site = folder.path + "/site";
        folder.put("site/index.html", "<html><head><meta charset=\"iso-8859-2\"></head><body>" + latin2_text);
        folder.put("site/obec/vyveska.txt", latin2_text);
    }

    // The additions go between the fixed options and the folder. With --declared a file's own
    // declaration is used, and an -f passed in more serves the files that declare nothing.
    CommandResult migrate(std::vector<std::string> more = {})
    {
        std::vector<std::string> args{"convert", "-r", "--in-place", "--declared", "-t", "UTF8"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(site);
        return run_args(args);
    }

    ScratchFolder folder;
    std::string   site;
};

TEST_F(ConvertMigration, AFileThatDeclaresNothingIsLeftUntilFromSaysWhatItIs)
{
    // No -f is given, so the page is converted from its declaration, but the notice is only
    // reported. One file left that way is enough for status 1, although the other was converted.
    CommandResult r = migrate();
    EXPECT_EQ(r.status, 1) << "a file was left that needs a look";
    EXPECT_EQ(r.errors, "tessaline convert: left " + site + "/obec/vyveska.txt as it is: it declares no encoding "
                        "this program knows, and no -f FROM gives one\n"
                        "tessaline convert: 1 file converted, 1 left unchanged, 0 failed\n");
    EXPECT_EQ(read_file(site + "/obec/vyveska.txt"), latin2_text);
    EXPECT_EQ(read_file(site + "/index.html"),
              "<html><head><meta charset=\"UTF-8\"></head><body>" + utf8_text);

    // The same command with -f now reaches the notice. The one file left unchanged is this time
    // the page, which the first run made UTF-8, and that is no reason for a failing status.
    r = migrate({"-f", "88592"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "tessaline convert: 1 file converted, 1 left unchanged, 0 failed\n");
    EXPECT_EQ(read_file(site + "/obec/vyveska.txt"), utf8_text);
}

TEST_F(ConvertMigration, ASecondRunChangesNothingAtAll)
{
    ASSERT_EQ(migrate({"-f", "88592"}).status, 0);
    // Taken after the first migration, so these are the inodes of the converted files, which the
    // runs below must not replace.
    struct stat page = status_of(site + "/index.html"), board = status_of(site + "/obec/vyveska.txt");
    // The first element spells out its type because the bare braced lists after it give the
    // compiler nothing to deduce from. The last one names a wrong encoding on purpose: text that
    // is valid UTF-8 already must be left whatever -f says, and with no -f at all the notice no
    // longer counts as a problem.
    for (std::vector<std::string> again : {std::vector<std::string>{}, {"-f", "88592"}, {"-f", "CP1250"}}) {
        CommandResult r = migrate(again);
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.errors, "tessaline convert: 0 files converted, 2 left unchanged, 0 failed\n");
        EXPECT_EQ(read_file(site + "/obec/vyveska.txt"), utf8_text);
        // Not even written again: the same files, not new ones with the same bytes.
        EXPECT_EQ(status_of(site + "/index.html").st_ino, page.st_ino);
        EXPECT_EQ(status_of(site + "/obec/vyveska.txt").st_ino, board.st_ino);
    }
}

TEST_F(ConvertMigration, ADryRunListsEachFileAndWritesNothing)
{
    // A page in pure ASCII whose declaration alone changes: windows-1250 is 12 letters and UTF-8
    // is 5, so 35 bytes become 28.
    folder.put("site/ascii.html", "<meta charset=windows-1250><p>plain");
    CommandResult r = migrate({"--dry-run"});
    EXPECT_EQ(r.status, 1);
    // The list goes to standard output in name order, and the summary to standard error. For
    // index.html, 79 bytes gain 12 from the text and lose 5 from the shorter name in the
    // declaration, which gives 86.
    EXPECT_EQ(r.output, site + "/ascii.html: windows-1250 (declared) into UTF-8: 0 characters outside ASCII, "
                               "1 declaration renamed; 35 bytes become 28\n" +
                        site + "/index.html: ISO-8859-2 (declared) into UTF-8: 12 characters outside ASCII, "
                               "1 declaration renamed; 79 bytes become 86\n" +
                        site + "/obec/vyveska.txt: left as it is: it declares no encoding this program knows, "
                               "and no -f FROM gives one\n");
    EXPECT_EQ(r.errors, "tessaline convert: 2 files to convert, 1 left unchanged, 0 failed\n");
    EXPECT_EQ(read_file(site + "/index.html"), "<html><head><meta charset=\"iso-8859-2\"></head><body>" + latin2_text);
    // A temporary file left behind would show up here as a fourth name.
    EXPECT_EQ(folder_names(site), (std::vector<std::string>{"ascii.html", "index.html", "obec"}));

    std::string out = folder.path + "/out";
    // Without --declared, so the notice takes its encoding from -f and is listed with "(-f)", and
    // no declaration is renamed. The output folder does not exist beforehand, and a dry run must
    // not make it.
    r = run_args({"convert", "-r", "-n", "-f", "88592", "-t", "UTF8", "-o", out, site});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.output.find(site + "/obec/vyveska.txt: ISO-8859-2 (-f) into UTF-8: 12 characters outside ASCII, "
                                   "0 declarations renamed; 27 bytes become 39\n"),
              std::string::npos) << r.output;
    EXPECT_EQ(folder_names(folder.path), (std::vector<std::string>{"site"})) << "OUT was made";
}

// One file converted in place, and what is then in it.
struct PlanCase {
    const char              *name;
    std::vector<std::string> args;     // after "convert", before "--in-place FILE"
    std::string              file;     // its name
    std::string              before;
    std::string              after;    // what it holds then
    int                      status;
    std::string              errors;   // standard error, FILE for its path
    bool                     replaced;  // a new file took its name
};

// GoogleTest finds this by its name and uses it to print the parameter in its messages; otherwise
// it would dump the raw bytes of the struct.
void PrintTo(const PlanCase &c, std::ostream *os) { *os << c.name; }

class ConvertPlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ConvertPlans, DecideWhatIsConvertedAndWhatIsLeft)
{
    const PlanCase &c = GetParam();
    ScratchFolder folder;
    std::string path = folder.put(c.file, c.before);
    // A new file made while the old one still exists cannot have the same inode number, so
    // comparing the numbers before and after tells a replacement from a file left alone, even when
    // the bytes are equal.
    ino_t inode = status_of(path).st_ino;
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--in-place", path});
    CommandResult r = run_args(args);
    std::string errors = c.errors;
    // Only the first FILE is replaced, so an expected message may name the path once.
    if (std::size_t at = errors.find("FILE"); at != std::string::npos)
        errors.replace(at, 4, path);
    EXPECT_EQ(r.status, c.status) << r.errors;
    EXPECT_EQ(r.errors, errors);
    EXPECT_EQ(read_file(path), c.after);
    EXPECT_EQ(status_of(path).st_ino != inode, c.replaced);
}

// The expected bytes follow from the code tables. The letter á is E1 in both CP1250 and
// ISO-8859-2, so that conversion yields the same bytes and replaces nothing. The byte order mark
// EF BB BF tells that the file is UTF-8 and is dropped, and C5 A0 after it becomes A9. A
// declaration that the bytes contradict is not overruled by -f: the file is left, with status 1.
INSTANTIATE_TEST_SUITE_P(Cases, ConvertPlans, ::testing::Values(
    PlanCase{"utf8_into_utf8_is_not_encoded_twice", {"-f", "88592", "-t", "UTF8"}, "a.txt", utf8_text, utf8_text, 0,
             "", false},
    PlanCase{"utf8_declared_as_latin2_is_not_encoded_twice", {"--declared", "-f", "CP1250", "-t", "UTF8"}, "a.html",
             "<meta charset=iso-8859-2>" + utf8_text, "<meta charset=iso-8859-2>" + utf8_text, 0, "", false},
    PlanCase{"a_declaration_of_utf8_its_bytes_belie", {"--declared", "-f", "CP1250", "-t", "88592"}, "a.html",
             "<meta charset=utf-8>" + latin2_text, "<meta charset=utf-8>" + latin2_text, 1,
             "tessaline convert: left FILE as it is: it declares UTF-8, and it is not valid UTF-8\n", false},
    PlanCase{"utf8_given_with_from_is_done_as_asked", {"-f", "UTF8", "-t", "CP1250"}, "a.txt", "\xa9\n", " \n", 0, "",
             true},
    PlanCase{"ascii_needs_no_from_and_its_declaration_follows", {"--declared", "-t", "UTF8"}, "a.html",
             "<meta charset=windows-1250><p>plain", "<meta charset=UTF-8><p>plain", 0, "", true},
    PlanCase{"ascii_that_declares_nothing_is_the_same_bytes", {"--declared", "-t", "UTF8"}, "a.txt", "plain\n",
             "plain\n", 0, "", false},
    PlanCase{"a_conversion_that_changes_nothing_replaces_nothing", {"-f", "CP1250", "-t", "88592"}, "a.txt",
             "plain \xe1\n", "plain \xe1\n", 0, "", false},
    PlanCase{"declared_by_a_byte_order_mark", {"--declared", "-t", "88592"}, "a.txt", "\xef\xbb\xbf\xc5\xa0\n",
             "\xa9\n", 0, "", true},
    PlanCase{"an_eight_bit_file_into_utf8", {"--declared", "-f", "88592", "-t", "UTF8"}, "a.txt", latin2_text,
             utf8_text, 0, "", true}),
    [](const auto &info) { return std::string(info.param.name); });

// Onto standard output or OUT every input is planned before a byte is written.
TEST(ConvertPlansOfStreams, AnInputWhoseEncodingCannotBeToldWritesNothing)
{
    ScratchFolder folder;
    // This input could be converted and comes first, so the empty output below shows that the
    // second input stopped the run before the first was written.
    std::string good = folder.put("good.html", "<meta charset=iso-8859-2>\xa9");
    std::string bare = folder.put("bare.html", "<p>\xa9");
    CommandResult r = run_args({"convert", "--declared", "-t", "UTF8", good, bare});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, "tessaline convert: cannot convert " + bare +
                            ": it declares no encoding this program knows, and no -f FROM gives one\n");

    // The piped text carries a declaration, yet the run refuses it: finding the declaration would
    // use up input that cannot be read again.
    CommandRun piped = command_with({"convert", "--declared", "-t", "UTF8"});
    piped.input = "<meta charset=iso-8859-2>\xa9";
    r = run_command(piped);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, "tessaline convert: cannot convert standard input: it can be read only once, so its "
                        "encoding must be given with -f FROM\n");

    // The first input is read by its declaration and the second by -f. Byte A9 is Š in ISO-8859-2,
    // so each gives C5 A0, and the results follow one another in the order of the arguments.
    r = run_args({"convert", "--declared", "-f", "88592", "-t", "UTF8", good, bare});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, "<meta charset=UTF-8>\xc5\xa0<p>\xc5\xa0");
}

TEST(ConvertPlansOfStreams, TextThatIsUtf8AlreadyIsWrittenAsItIs)
{
    ScratchFolder folder;
    std::string file = folder.put("a.txt", utf8_text);
    CommandResult r = run_args({"convert", "-f", "CP1250", "-t", "UTF8", file});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, utf8_text);
    // The dry run must reach the same decision as the real run above, and say why.
    r = run_args({"convert", "-n", "-f", "CP1250", "-t", "UTF8", file});
    EXPECT_EQ(r.output, file + ": left as it is: it is UTF-8 already\n");
}

// --- the commands' help ---

TEST(OfflineHelp, ListsEveryOptionOfEachCommand)
{
    for (auto [command, options] : {std::pair{"convert", convert_options()}, std::pair{"render", render_options()}}) {
        CommandResult r = run_args({command, "--help"});
        EXPECT_EQ(r.status, 0);
        // An empty table would let the loop pass without checking anything.
        ASSERT_FALSE(options.empty());
        for (const option &o : options) {
            if (!o.name)
                break;  // the zero entry that ends them
            // "  -f, --from NAME ..." or, with no letter, "      --declared ...".
            std::string long_name = std::string("--") + o.name;
            // The four spaces are as wide as "-f, ", so the long names line up in one column.
            std::string letter = std::isalpha(o.val) ? std::string("-") + static_cast<char>(o.val) + ", " : "    ";
            // The line break in front and the space behind pin the whole entry, so an option that
            // is only the start of a longer one is not taken as listed.
            EXPECT_NE(r.output.find("\n  " + letter + long_name + " "), std::string::npos) << command << " " << long_name;
        }
    }
}

}  // namespace
