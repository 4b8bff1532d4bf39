// tessaline render: every page of a site through every gateway, equal to
// what the gateway serves for it, brought up to date by later runs.
#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "offline/offline.h"
#include "offline/render_page.h"
#include "request/form_data.h"
#include "request/request.h"
#include "support/case_printing.h"
#include "support/run_command.h"

namespace fs = std::filesystem;

namespace {

// The body of the gateway's response to GET script_name + path_info, the
// built CGI program run as a web server runs it.
std::string served_body(const std::string &site, const std::string &script_name, const std::string &path_info,
                        const std::map<std::string, std::string> &settings = {})
{
    CommandRun run;
    run.program = cgi_program_path();
    run.env = {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"},
               {"SERVER_NAME", "localhost"},     {"SERVER_PORT", "80"},
               {"SCRIPT_NAME", script_name},     {"PATH_INFO", path_info},
               {"PATH_TRANSLATED", site + path_info}, {"DOCUMENT_ROOT", site}};
    // insert keeps a key that is already there, so the settings can add variables but cannot
    // replace one of the CGI variables above.
    run.env.insert(settings.begin(), settings.end());
    CommandResult r = run_command(run);
    // The headers end at the first empty line: "Content-Type: text/html\n\n\xb9\n" gives "\xb9\n".
    // Output without an empty line is returned whole, so that the caller's comparison fails and
    // shows it.
    std::size_t end = r.output.find("\n\n");
    // rfind from position 0 matches only at the start. An ASSERT macro returns without a value and
    // so cannot stand in a function that returns a string; a failure here is recorded and the body
    // is still returned.
    EXPECT_EQ(r.output.rfind("Content-", 0), 0u) << script_name << path_info << ": " << r.output.substr(0, 80);
    return end == std::string::npos ? r.output : r.output.substr(end + 2);
}

// Every file under a folder, by its path there.
std::set<std::string> files_under(const std::string &folder)
{
    std::set<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        // A link to a folder counts as a folder and is not entered, so nothing is listed for it,
        // while a dangling link is listed. The substr drops the folder and one slash after it, so
        // the folder must be given without a slash at its end.
        if (!entry.is_directory())
            files.insert(entry.path().string().substr(folder.size() + 1));
    }
    return files;
}

// "88592" becomes "to88592.exe", and the chooser "towhichcode.exe" follows last. So n codes give n
// + 1 names, the number of outputs that one document has.
std::vector<std::string> gateway_files(const std::vector<std::string> &codes)
{
    std::vector<std::string> files;
    for (const std::string &code : codes)
        files.push_back("to" + code + ".exe");
    files.push_back("towhichcode.exe");
    return files;
}

// Taken from the library's own list, so the counts in the expected summaries follow when an
// encoding is added.
std::vector<std::string> every_code()
{
    std::vector<std::string> codes;
    for (EncodingId id : all_encodings())
        codes.emplace_back(labels_of(id).code_name);
    return codes;
}

// A document and the address the gateway serves it at.
struct SitePage {
    std::string file;       // in the site
    std::string path_info;  // as a reader asks for it
};

// A small site in a scratch folder, and the helpers that run the program over it and compare the
// result. Members are initialised in the order they are declared, so scratch has to come before
// site and out, which use its path. SetUp fills the site but does not make out: some tests check
// that a refused run leaves it missing. Tests may change out and pages, and the helpers read them
// when called.
class Render : public ::testing::Test {
protected:
    ScratchFolder scratch;
    std::string site = scratch.path + "/site";
    std::string out = scratch.path + "/out";
    // The documents expected to be rendered. A default.htm is asked for by its folder's address.
    // The picture and the file below .hidden are left out: the one is copied as it is, the other
    // must not appear in the output at all.
    std::vector<SitePage> pages{{"default.htm", "/"},
                                {"docs/a.html", "/docs/a.html"},
                                {"docs/default.htm", "/docs/"},
                                {"docs/notes.txt", "/docs/notes.txt"},
                                {"docs/deeper/b.cz", "/docs/deeper/b.cz"},
                                {"docs/latin2.HTM", "/docs/latin2.HTM"}};

    void SetUp() override
    {
        // The letters are CP1250, so that a page's bytes depend on the gateway: byte 9A is š,
        // which is B9 in ISO-8859-2, C5 A1 in UTF-8 and a plain s in ASCII.
        scratch.put("site/default.htm", "<!--BAR SHORT WHICH-->\nP\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2\n");
        scratch.put("site/docs/a.html", "<P>\x8a\xe1rka __CHARSET__</P>\n<!--BAR-->\n<!--NOCODE-->\x9a\n"
                                        "<!--CODE-->\x9a\n<!--BARDEF ALWAYS E-->\n");
        scratch.put("site/docs/default.htm", "<!--BAR E NOTITLE-->folder \xe8\n");
        scratch.put("site/docs/notes.txt", "\xe8\xed\xf2\n");
        scratch.put("site/docs/deeper/b.cz", "<!--BAR LONG SEP=|--> \xfd\n" + std::string(3000, 'x') + "\n");
        scratch.put("site/docs/latin2.HTM", "<!--MYCHARSET=88592-->\xb9\xbb\n<!--BAR-->\n");
        // The length is given because the literal holds a zero byte, at which the string would
        // otherwise end: six letters and four bytes make 10.
        scratch.put("site/docs/pic.gif", std::string("GIF89a\x00\x01\x9a\xff", 10));
        // No expected set names this file, so the comparisons with files_under fail if a run
        // renders or copies it.
        scratch.put("site/.hidden/secret.html", "hidden\n");
    }

    CommandResult render(std::vector<std::string> options = {})
    {
        std::vector<std::string> args{"render"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(site);
        args.push_back(out);
        return run_args(args);
    }

    // Every page of the site in out equals the gateway's body for it, with
    // the site's settings and the label the shipped configurations turn on.
    void expect_pages_served(const std::string &prefix, const std::vector<std::string> &codes,
                             std::map<std::string, std::string> settings = {})
    {
        // settings is a copy, so the caller's map stays as it was. emplace leaves a label setting
        // that the caller passed.
        settings.emplace("TESSALINE_CHARSET_LABEL", "1");
        for (const SitePage &page : pages) {
            for (const std::string &gateway : gateway_files(codes)) {
                std::string script = prefix + "/" + gateway;
                // A page is stored under its document's file name even where it is served by its
                // folder's address: the body of /docs/ is compared with docs/default.htm below the
                // gateway's folder.
                std::string rendered = read_file(out + script + "/" + page.file);
                EXPECT_TRUE(rendered == served_body(site, script, page.path_info, settings))
                    << script << page.path_info << " differs:\n" << rendered;
            }
        }
    }

    std::set<std::string> expected_outputs(const std::string &prefix, const std::vector<std::string> &codes)
    {
        // The manifest and the copied picture lie outside the gateways' folders and occur once,
        // however many encodings there are. With the fixture's six pages and the one code "88592"
        // the set has 2 + 6 * 2 = 14 names.
        std::set<std::string> files{".tessaline-render", "docs/pic.gif"};
        // Names are relative to out, as files_under gives them: the prefix "/cgi-bin" becomes
        // "cgi-bin/", and the empty prefix adds nothing, which is tested first because substr(1)
        // of an empty string throws.
        for (const SitePage &page : pages)
            for (const std::string &gateway : gateway_files(codes))
                files.insert((prefix.empty() ? "" : prefix.substr(1) + "/") + gateway + "/" + page.file);
        return files;
    }

    // Tells a page that was replaced from one left alone: a new file renamed over the old one has
    // another inode, since both exist until the rename, even when their bytes are equal. A missing
    // file gives 0, as status starts zeroed.
    ino_t inode_of(const std::string &path)
    {
        struct stat status{};
        stat(path.c_str(), &status);
        return status.st_ino;
    }

    // A run that file modes stop even when the tests run as root.
    CommandResult render_bound(std::vector<std::string> options = {})
    {
        CommandRun run = command_with({"render"});
        run.args.insert(run.args.end(), options.begin(), options.end());
        run.args.push_back(site);
        run.args.push_back(out);
        run.bound_by_permissions = true;
        return run_command(run);
    }

    // Built at each call because a test may have moved out.
    std::string manifest_path() const { return out + "/.tessaline-render"; }
};

TEST_F(Render, EveryPageIsWhatTheGatewayServes)
{
    CommandResult r = render();
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "") << "quiet when standard error is no terminal";
    // The summary counts encodings, not gateways, so the chooser's pages are not in this number.
    // The document below .hidden is not among the six.
    EXPECT_NE(r.output.find("6 documents into " + std::to_string(every_code().size()) + " encodings: 6 rendered"),
              std::string::npos) << r.output;
    expect_pages_served("/cgi-bin", every_code());
    EXPECT_EQ(read_file(out + "/docs/pic.gif"), read_file(site + "/docs/pic.gif"));
    // Equal sets, so a file too many, such as a temporary one left behind, fails as surely as a
    // missing page.
    EXPECT_EQ(files_under(out), expected_outputs("/cgi-bin", every_code()));
}

TEST_F(Render, ScriptPrefixAndEncodingsAreOptions)
{
    // Three things at once: the slash at the end of the prefix is dropped, "Kamenici" is another
    // name of the encoding whose code is KEYBCS2, and an encoding named twice is rendered once.
    CommandResult r = render({"--script-prefix", "/gw/", "--encodings", "88592,Kamenici,88592", "-j", "2"});
    EXPECT_EQ(r.status, 0) << r.errors;
    expect_pages_served("/gw", {"88592", "KEYBCS2"});
    EXPECT_EQ(files_under(out), expected_outputs("/gw", {"88592", "KEYBCS2"}));
    // The same out with another prefix and another encoding: the 18 pages of the first run, six
    // documents through three gateways, have no place in the new layout and must be removed.
    r = render({"--script-prefix", "", "--encodings", "CP852"});
    EXPECT_EQ(r.status, 0) << r.errors;
    expect_pages_served("", {"CP852"});
    EXPECT_EQ(files_under(out), expected_outputs("", {"CP852"})) << "the first run's pages are gone";
}

TEST_F(Render, TheSitesLookIsAnOptionAndAnotherLookRendersEverythingAgain)
{
    // The quote in the address would end an attribute if it were written as it stands, so the
    // comparison also covers how the two programs escape it.
    const std::map<std::string, std::string> look{{"TESSALINE_HOME_PAGE_URL", "https://www.example.cz/\"x"},
                                                  {"TESSALINE_BAR_OPTIONS", "UTF8 WHICH ALWAYS"}};
    CommandResult r = render({"--home-page-url", "https://www.example.cz/\"x", "--bar-options", "UTF8 WHICH ALWAYS"});
    EXPECT_EQ(r.status, 0) << r.errors;
    expect_pages_served("/cgi-bin", every_code(), look);
    // A check on the test itself: if the look made no difference to this page, a run that ignored
    // the options could pass the comparison above.
    EXPECT_NE(read_file(out + "/cgi-bin/to88592.exe/docs/notes.txt"), served_body(site, "/cgi-bin/to88592.exe",
                                                                                  "/docs/notes.txt"))
        << "the look changes nothing";
    r = render({"--home-page-url", "https://www.example.cz/\"x", "--bar-options", "UTF8 WHICH ALWAYS"});
    EXPECT_NE(r.output.find("0 rendered, 6 unchanged"), std::string::npos) << r.output;
    // One word fewer in the bar's options is enough for all six documents to be rendered again.
    r = render({"--home-page-url", "https://www.example.cz/\"x", "--bar-options", "UTF8 WHICH"});
    EXPECT_NE(r.output.find("6 rendered, 0 unchanged"), std::string::npos) << r.output;
    expect_pages_served("/cgi-bin", every_code(), {{"TESSALINE_HOME_PAGE_URL", "https://www.example.cz/\"x"},
                                                   {"TESSALINE_BAR_OPTIONS", "UTF8 WHICH"}});

    // The same settings in the command's own environment change nothing:
    // only the options are fingerprinted.
    CommandRun bare = command_with({"render", site, out});
    bare.env = look;
    r = run_command(bare);
    EXPECT_NE(r.output.find("6 rendered, 0 unchanged"), std::string::npos) << r.output;
    // Compared without the look: the variables in the command's environment did not reach the
    // pages. The six were rendered because the options of the run before are gone.
    expect_pages_served("/cgi-bin", every_code());
}

// A legacy page: its own declaration, a form and a link to another page of
// the site, and letters that read differently in CP1250 and ISO-8859-2.
const std::string legacy_page = "<META HTTP-EQUIV=Content-Type CONTENT=\"text/html; charset=iso-8859-2\">\n"
                                "<FORM ACTION=/cgi-bin/echo.cgi></FORM><A HREF='/docs/a.html'>\xa9\xbb</A>\n";

TEST_F(Render, PagesAreLabelledAndTheSitesReadingIsAnOption)
{
    // With the fixture's six documents these two make the eight that the summaries below count.
    scratch.put("site/docs/old.html", legacy_page);
    scratch.put("site/docs/plain.html", "<meta charset=windows-1250>\x9a\n");
    pages.push_back({"docs/old.html", "/docs/old.html"});
    pages.push_back({"docs/plain.html", "/docs/plain.html"});
    CommandResult r = render({"-e", "88592,UTF8"});
    ASSERT_EQ(r.status, 0) << r.errors;
    expect_pages_served("/cgi-bin", {"88592", "UTF8"});
    // Read as CP1250, but declared as what the reader gets.
    EXPECT_EQ(read_file(out + "/cgi-bin/to88592.exe/docs/plain.html"), "<meta charset=ISO-8859-2>\xb9\n");
    EXPECT_EQ(read_file(out + "/cgi-bin/toUTF8.exe/docs/plain.html"), "<meta charset=UTF-8>\xc5\xa1\n");

    // Every option that alters how the site is read, with -e and its value last. The loop at the
    // end of this test relies on that order.
    const std::vector<std::string> reading{"--source-charset", "Latin2", "--source-declared", "--form-charset",
                                           "--keep-links", "-e", "88592,UTF8"};
    r = render(reading);
    ASSERT_EQ(r.status, 0) << r.errors;
    // No document has changed since the run before; the new reading alone makes all eight out of
    // date.
    EXPECT_NE(r.output.find("8 rendered, 0 unchanged"), std::string::npos) << r.output;
    expect_pages_served("/cgi-bin", {"88592", "UTF8"},
                        {{"TESSALINE_SOURCE_CHARSET", "Latin2"}, {"TESSALINE_SOURCE_DECLARED", "1"},
                         {"TESSALINE_FORM_CHARSET", "1"}, {"TESSALINE_KEEP_LINKS", "1"}});
    // All four options show in this page. The declaration names what the reader gets, the form
    // asks for the site's own encoding, and the link goes through the same gateway. A9 BB stay as
    // they are, because they are read as ISO-8859-2 and written as ISO-8859-2.
    EXPECT_EQ(read_file(out + "/cgi-bin/to88592.exe/docs/old.html"),
              "<META HTTP-EQUIV=Content-Type CONTENT=\"text/html; charset=ISO-8859-2\">\n"
              "<FORM accept-charset=\"ISO-8859-2\" ACTION=/cgi-bin/echo.cgi></FORM>"
              "<A HREF='/cgi-bin/to88592.exe/docs/a.html'>\xa9\xbb</A>\n");
    // Only the page's own encoding differs from the one above: A9 BB, read as Š and ť, become C5
    // A0 C5 A5. The form still asks for ISO-8859-2, since what it sends goes to the site's program
    // and not to the gateway. Read as CP1250 the two bytes would be © and ».
    EXPECT_EQ(read_file(out + "/cgi-bin/toUTF8.exe/docs/old.html"),
              "<META HTTP-EQUIV=Content-Type CONTENT=\"text/html; charset=UTF-8\">\n"
              "<FORM accept-charset=\"ISO-8859-2\" ACTION=/cgi-bin/echo.cgi></FORM>"
              "<A HREF='/cgi-bin/toUTF8.exe/docs/a.html'>\xc5\xa0\xc5\xa5</A>\n");
    // Latin2 is ISO-8859-2 as a setting's name, and the page without a
    // declaration of its own is read so.
    EXPECT_EQ(read_file(out + "/cgi-bin/to88592.exe/docs/notes.txt"), served_body(site, "/cgi-bin/to88592.exe",
              "/docs/notes.txt", {{"TESSALINE_SOURCE_CHARSET", "88592"}}));

    r = render(reading);
    EXPECT_NE(r.output.find("0 rendered, 8 unchanged"), std::string::npos) << r.output;
    // Leaves out one option a round and expects everything rendered again. There are seven words,
    // so dropped goes from 0 to 4 and "-e" with its value is kept in each round.
    for (std::size_t dropped = 0; dropped + 2 < reading.size(); ++dropped) {
        std::vector<std::string> fewer = reading;
        bool valued = fewer[dropped] == "--source-charset";
        // Position 1 is the value "Latin2". It goes together with its option in round 0 and would
        // be a stray argument if it were left out alone.
        if (dropped > 0 && fewer[dropped - 1] == "--source-charset")
            continue;
        // Two words go in round 0, the option and its value, and one word in rounds 2, 3 and 4.
        fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(dropped),
                    fewer.begin() + static_cast<std::ptrdiff_t>(dropped + (valued ? 2 : 1)));
        r = render(fewer);
        EXPECT_NE(r.output.find("8 rendered, 0 unchanged"), std::string::npos) << fewer[0] << r.output;
        // Brings out back to the full reading, so that the next round again differs from the last
        // run by one option only. Without this a round would also differ by the option left out
        // before it, and would pass even if its own were not noticed.
        render(reading);
    }
}

TEST_F(Render, ASecondRunRendersOnlyWhatChanged)
{
    ASSERT_EQ(render().status, 0);
    std::string a = out + "/cgi-bin/to88592.exe/docs/a.html";
    std::string b = out + "/cgi-bin/to88592.exe/docs/deeper/b.cz";
    std::string folder = out + "/cgi-bin/to88592.exe/docs/default.htm";
    std::string top = out + "/cgi-bin/toCP852.exe/default.htm";
    // Taken before the site is touched, to tell later which of the three pages were replaced.
    ino_t a_before = inode_of(a), b_before = inode_of(b), folder_before = inode_of(folder);

    // a.html: new content of the same size and modification time.
    struct stat status{};
    ASSERT_EQ(stat((site + "/docs/a.html").c_str(), &status), 0);
    std::string content = read_file(site + "/docs/a.html");
    content[4] = '\x9e';  // Š becomes ž
    scratch.put("site/docs/a.html", content);
    // scratch.put gives the file a new modification time, so the saved one can only be put back
    // after the write. Size and time then match the first run, and the content has to give the
    // change away.
    timespec times[2] = {status.st_atim, status.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (site + "/docs/a.html").c_str(), times, 0), 0);
    // b.cz: only its modification time.
    timespec later[2] = {{status.st_mtim.tv_sec + 5, 0}, {status.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (site + "/docs/deeper/b.cz").c_str(), later, 0), 0);
    // notes.txt is gone; the top page's output was deleted by hand.
    fs::remove(site + "/docs/notes.txt");
    // A single output, of one gateway, is missing. The document's other pages are still there, yet
    // it counts as rendered.
    fs::remove(top);

    CommandResult r = render();
    EXPECT_EQ(r.status, 0) << r.errors;
    // Of the five documents left, three are rendered: a.html for its content, b.cz for its time
    // and the top page for its missing output. docs/default.htm and latin2.HTM are unchanged.
    // notes.txt loses one output for each gateway, the chooser among them, and the picture is not
    // copied again.
    EXPECT_NE(r.output.find("5 documents into " + std::to_string(every_code().size()) +
                            " encodings: 3 rendered, 2 unchanged; 0 other files copied; " +
                            std::to_string(gateway_files(every_code()).size()) + " outputs removed"),
              std::string::npos) << r.output;
    EXPECT_NE(inode_of(a), a_before);
    // A new time alone is enough: b.cz is rendered and replaced although its bytes are the same.
    EXPECT_NE(inode_of(b), b_before);
    EXPECT_EQ(inode_of(folder), folder_before);
    // The helpers go through pages, so the removed document has to leave the list before they are
    // called.
    pages.erase(std::remove_if(pages.begin(), pages.end(), [](const SitePage &p) { return p.file == "docs/notes.txt"; }),
                pages.end());
    expect_pages_served("/cgi-bin", every_code());
    EXPECT_EQ(files_under(out), expected_outputs("/cgi-bin", every_code()));

    // The run before brought everything up to date, so nothing is left to do, not even for the
    // document whose time had moved.
    r = render();
    EXPECT_NE(r.output.find("0 rendered, 5 unchanged; 0 other files copied; 0 outputs removed; 0 failed"),
              std::string::npos) << r.output;
}

TEST(RenderLargeSite, SecondRunAcrossManyBatches)
{
    // More files than one batch holds, in folders whose names sort around
    // their files ("f1" and "f1.x"), changed and removed here and there.
    ScratchFolder scratch;
    std::string site = scratch.path + "/site", out = scratch.path + "/out";
    std::vector<std::string> docs;
    for (int i = 0; i < 2500; ++i) {
        // Names and whole paths sort differently here: "f1" comes before "f1.x", but "f1.x/p"
        // comes before "f1/p", because a dot sorts before a slash. A run that matched the site
        // against its manifest in two different orders would lose its place.
        std::string folder = i % 3 == 0 ? "f" + std::to_string(i % 25) : "f" + std::to_string(i % 25) + ".x";
        docs.push_back(folder + "/p" + std::to_string(i) + ".html");
        scratch.put("site/" + docs.back(), "\x9a " + std::to_string(i) + "\n");
    }
    // One encoding gives two gateways, toASCII.exe and towhichcode.exe, so each document has two
    // outputs.
    auto run = [&] { return run_args({"render", "-e", "ASCII", site, out}); };
    CommandResult r = run();
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.output.find("2500 documents into 1 encodings: 2500 rendered"), std::string::npos) << r.output;
    std::size_t changed = 0, removed = 0;
    std::set<std::string> expected{".tessaline-render"};
    for (std::size_t i = 0; i < docs.size(); ++i) {
        // Tested before the change below, so a multiple of 77 is removed and not counted as
        // changed. Of 2500 documents 358 go. Of the 228 multiples of 11, 33 are among those, which
        // leaves 195 changed and 1947 unchanged.
        if (i % 7 == 0) {
            fs::remove(site + "/" + docs[i]);
            ++removed;
            continue;
        }
        if (i % 11 == 0) {
            scratch.put("site/" + docs[i], "\x9e changed " + std::to_string(i) + "\n");
            ++changed;
        }
        expected.insert("cgi-bin/toASCII.exe/" + docs[i]);
        expected.insert("cgi-bin/towhichcode.exe/" + docs[i]);
    }
    r = run();
    ASSERT_EQ(r.status, 0) << r.errors;
    // With the numbers filled in: 2142 documents, 195 rendered, 1947 unchanged and 716 outputs
    // removed, two for each of the 358 documents that are gone.
    EXPECT_NE(r.output.find(std::to_string(docs.size() - removed) + " documents into 1 encodings: " +
                            std::to_string(changed) + " rendered, " +
                            std::to_string(docs.size() - removed - changed) + " unchanged; 0 other files copied; " +
                            std::to_string(2 * removed) + " outputs removed; 0 failed"),
              std::string::npos) << r.output;
    EXPECT_EQ(files_under(out), expected);
    // 11 is the first number that is changed and not removed. Byte 9E is ž, which ASCII writes as
    // z.
    EXPECT_EQ(read_file(out + "/cgi-bin/toASCII.exe/" + docs[11]), "z changed 11\n");
}

TEST_F(Render, DrawsAProgressBarOnATerminal)
{
    int terminal = -1;
    std::string program = program_path();
    // forkpty gives the child a new terminal as its standard input, output and error, which is
    // what makes the program draw; the parent reads all it writes from the other end.
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // execl takes a variable number of arguments, so the closing null needs the cast to be
        // passed as a pointer.
        execl(program.c_str(), program.c_str(), "render", site.c_str(), out.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit leaves without running the test program's own exit
        // handlers in the child, and 127 fails the check for status 0 below.
        _exit(127);
    }
    std::string shown;
    char block[4096];
    // Everything is read before waitpid: a terminal holds only so much unread output, and a
    // program blocked on writing would not end while the parent waited for it.
    for (ssize_t n; (n = read(terminal, block, sizeof block)) > 0;)
        shown.append(block, static_cast<std::size_t>(n));  // ends with EIO once the program has gone
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    // Six documents and the picture; their bytes through every gateway; then
    // the bar is cleared away before the summary.
    EXPECT_NE(shown.find("] 7/7 files"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" MB  0:00 left"), std::string::npos) << shown;
    // The carriage return and the sequence that erases to the end of the line must stand directly
    // before the summary, so that no part of the bar stays on its line.
    EXPECT_NE(shown.find("\r\033[Ktessaline render: 6 documents"), std::string::npos) << shown;
}

TEST_F(Render, AnotherBuildOfTheProgramRendersEverythingAgain)
{
    ASSERT_EQ(render().status, 0);
    // The same program with one byte more: another build, as far as a run can tell.
    std::string other = scratch.path + "/tessaline-other";
    fs::copy_file(program_path(), other);
    std::string bytes = read_file(other);
    // Writes over the copy made above. The loader goes by the program's headers and ignores a byte
    // after the end, so the copy still runs and behaves the same.
    scratch.put("tessaline-other", bytes + '\0');
    fs::permissions(other, fs::perms::owner_all);
    CommandRun run = command_with({"render", site, out});
    run.program = other;
    CommandResult r = run_command(run);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.output.find("6 rendered, 0 unchanged"), std::string::npos) << r.output;
    // The second run of the other build finds its own mark in the manifest, so it is the change of
    // build that counts and not the place the program lies in.
    r = run_command(run);
    EXPECT_NE(r.output.find("0 rendered, 6 unchanged"), std::string::npos) << r.output;
}

TEST_F(Render, AnUnreadableDocumentIsReportedAndTheRunGoesOn)
{
    // A link to a name that does not exist: it is listed in its folder, but opening it fails.
    fs::create_symlink(site + "/nowhere.html", site + "/docs/broken.html");
    // Links out of the site: the site is the document root, so neither is
    // rendered nor copied.
    scratch.put("outside.html", "outside\n");
    scratch.put("outside.gif", "outside\n");
    fs::create_symlink(scratch.path + "/outside.html", site + "/docs/out.html");
    fs::create_symlink(scratch.path + "/outside.gif", site + "/docs/out.gif");
    // The name looks like a document's but is a folder's, so it must be entered, and the text
    // inside it rendered like any other.
    scratch.put("site/docs/dir.html/inside.txt", "\x9a\n");  // a folder named like a document
    pages.push_back({"docs/dir.html/inside.txt", "/docs/dir.html/inside.txt"});
    CommandResult r = render();
    EXPECT_EQ(r.status, 1);
    for (std::string name : {"broken.html", "out.html", "out.gif"})
        EXPECT_NE(r.errors.find("tessaline render: docs/" + name + ": cannot read"), std::string::npos) << r.errors;
    // The three links, each named in a line of its own. A failure changes the exit status to 1 but
    // does not stop the other pages from being made, as the comparisons below show.
    EXPECT_NE(r.output.find("3 failed"), std::string::npos) << r.output;
    expect_pages_served("/cgi-bin", every_code());
    EXPECT_EQ(files_under(out), expected_outputs("/cgi-bin", every_code())) << "no page, and no temporary file";
}

TEST_F(Render, OutputInsideTheSiteIsNotRenderedAgain)
{
    // The helpers read out when they are called, so this assignment moves the whole output into
    // the site.
    out = site + "/rendered";
    ASSERT_EQ(render().status, 0);
    // The second run is the one that matters: by now the site holds the pages of the first, and
    // the count must still be six.
    CommandResult r = render();
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.output.find("6 documents"), std::string::npos) << r.output;
    EXPECT_EQ(files_under(out), expected_outputs("/cgi-bin", every_code()));
}

// --index: a folder's page is the first of the index files it holds,
// rendered under its own name as the gateway serves the folder; another
// index file of it is a page of its own. Another list renders everything again.
TEST_F(Render, TheIndexFilesNameEachFoldersPage)
{
    scratch.put("site/only/index.html", "<!--BAR-->\nonly \x9a\n");
    // Both files are on the list used below, which names index.html first. So /both/ is
    // index.html, and index.htm is an ordinary page at its own address.
    scratch.put("site/both/index.htm", "<!--BAR-->\nindex.htm \x9a\n");
    scratch.put("site/both/index.html", "<!--BAR-->\nindex.html \x9a\n");
    // Kept because the second half of the test gives the same three files other addresses.
    const std::vector<SitePage> base = pages;
    pages.push_back({"only/index.html", "/only/"});
    pages.push_back({"both/index.html", "/both/"});
    pages.push_back({"both/index.htm", "/both/index.htm"});
    const std::string list = "default.htm index.html index.htm";
    CommandResult r = render({"--index", list, "-e", "88592"});
    ASSERT_EQ(r.status, 0) << r.errors;
    expect_pages_served("/cgi-bin", {"88592"}, {{"TESSALINE_INDEX", list}});
    // The bar's link leads back to the folder's address and not to index.html, as it does when the
    // page was asked for by its folder.
    EXPECT_NE(read_file(out + "/cgi-bin/to88592.exe/only/index.html").find("to88592.exe/only/>"), std::string::npos);

    // Unset, only default.htm is a folder's page.
    r = render({"-e", "88592"});
    ASSERT_EQ(r.status, 0) << r.errors;
    // Six documents of the fixture and the three added here. None has changed; the list of index
    // files has.
    EXPECT_NE(r.output.find("9 rendered, 0 unchanged"), std::string::npos) << r.output;
    pages = base;
    pages.push_back({"only/index.html", "/only/index.html"});
    pages.push_back({"both/index.html", "/both/index.html"});
    pages.push_back({"both/index.htm", "/both/index.htm"});
    expect_pages_served("/cgi-bin", {"88592"});
}

TEST_F(Render, AValueAnOptionCannotTakeIsAUsageErrorThatSaysWhatItTakes)
{
    struct Case {
        std::vector<std::string> args;
        std::string              said;
    };
    // Besides the refusal, these cases check how the value is quoted: 300 letters are cut after
    // 256 and followed by "...", and a line feed is written as \x0a so that the message stays on
    // one line.
    for (const Case &c : {Case{{"--index", "index.html ../a.html"},
                               "--index cannot be \"index.html ../a.html\": it takes up to 16 file names"},
                          Case{{"--index", std::string(300, 'x')}, "--index cannot be \"" + std::string(256, 'x') +
                                                                       "\"...: it takes up to 16 file names"},
                          Case{{"--source-charset", "gibberish\n"},
                               "--source-charset cannot be \"gibberish\\x0a\": it takes an encoding's name ("}}) {
        CommandResult r = render(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.errors.find("tessaline render: " + c.said), std::string::npos) << r.errors;
    }
    // The options are checked before anything is written, so not even the output folder is there.
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Render, WrongCommandLinesAreUsageErrors)
{
    // In order: no output folder, an unknown encoding, a prefix without its first slash, a prefix
    // with a ".." segment, no jobs at all, and an output that is the site itself under another
    // spelling.
    for (std::vector<std::string> args : {std::vector<std::string>{"render", site},
                                          {"render", "--encodings", "EBCDIC", site, out},
                                          {"render", "--script-prefix", "cgi-bin", site, out},
                                          {"render", "--script-prefix", "/a/../b", site, out},
                                          {"render", "--jobs", "0", site, out},
                                          {"render", site, site + "/."}}) {
        CommandResult r = run_args(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_NE(r.errors.find("tessaline render: "), std::string::npos) << r.errors;
    }
    EXPECT_FALSE(fs::exists(out));
    // The command line is well formed here and what it names is not there, so the status is 1 for
    // a failed run and not 2 for wrong usage.
    CommandResult r = run_args({"render", scratch.path + "/missing", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("cannot read the site"), std::string::npos) << r.errors;
    std::string file = scratch.put("a-file", "not a folder\n");
    // A plain file stands where the output folder should be. The run must end with the system's
    // reason, print no summary and leave the file's content alone.
    r = run_args({"render", site, file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("cannot make " + file + ": Not a directory"), std::string::npos) << r.errors;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(read_file(file), "not a folder\n");
}

// When a run is stopped, and by which signal.
struct InterruptCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must differ from the other cases.
    std::string name;
    int         signal_number;
    bool        while_writing_a_page;  // else as soon as the run has begun its manifest
};

// GoogleTest finds this function by its argument's type and uses it to show a case in its
// messages; without it the case would be shown as raw bytes.
void PrintTo(const InterruptCase &c, std::ostream *os)
{
    *os << c.name;
}

// Joins the fixture with a parameter, so that a TEST_P can use the site and the helpers of Render.
// The other parameterised classes below are built the same way.
class RenderInterrupted : public Render, public ::testing::WithParamInterface<InterruptCase> {};

// Waits, woken by the kernel as names appear below folder, until found()
// holds: true then, false when it still does not after a minute. Each folder
// is looked through after its watch is in place, so a name made before that
// is found by the look and one made after wakes the wait.
bool wait_below(const std::string &folder, const std::function<bool()> &found)
{
    // Non-blocking, so that the loop that drains the events ends when none are left instead of
    // waiting for the next.
    int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (events < 0)
        return false;
    // Called again in each round, because folders made since the last one have no watch yet.
    // Adding a watch to a folder that has one only updates it, so the repeats do not pile up.
    auto watch_every_folder = [&] {
        inotify_add_watch(events, folder.c_str(), IN_CREATE | IN_MOVED_TO);
        std::error_code failure;
        // The run makes and removes names while this walk goes on. With an error_code a folder
        // that vanishes ends the walk instead of throwing, and a later event starts another.
        for (fs::recursive_directory_iterator it(folder, failure), end; !failure && it != end; it.increment(failure)) {
            if (it->is_directory(failure))
                inotify_add_watch(events, it->path().c_str(), IN_CREATE | IN_MOVED_TO);
        }
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    bool holds = false;
    for (;;) {
        watch_every_folder();
        holds = found();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{events, POLLIN, 0};
        // poll gives 0 when the minute is over and a negative number on an error; both end the
        // wait. The remaining time is worked out afresh in each round, so many events cannot
        // stretch the minute.
        if (holds || left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        // The events' content is not used. They are read only to empty the queue, since poll would
        // otherwise return at once in each round.
        alignas(inotify_event) char drained[4096];
        while (read(events, drained, sizeof drained) > 0) {
        }
    }
    close(events);
    // One more look when the loop ended without success: a name may have appeared between the last
    // look and the end of the wait.
    return holds || found();
}

TEST_P(RenderInterrupted, LeavesNoHalfWrittenFile)
{
    // A document large enough that the run is caught while writing it.
    std::string large;
    // At least 48 MiB of short paragraphs with letters that have to be recoded.
    while (large.size() < 48 * 1024 * 1024)
        large += "<P>P\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2 \xfap\xecl \xef\xe1" "belsk\xe9 \xf3" "dy.</P>\n";
    scratch.put("site/docs/large.html", large);
    fs::create_directories(out);  // watched from before the run begins
    // A worker left behind by a run that ended becomes this process's child.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string program = program_path();
    pid_t pid = fork();
    if (pid == 0) {
        // One job and no progress bar. The test program's own process must not run the command,
        // since the signal is meant to end it.
        execl(program.c_str(), program.c_str(), "render", "-q", "-j", "1", site.c_str(), out.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // A temporary file: a page's, or the manifest's while it is written.
    auto temporary = [this](bool pages_only) {
        std::error_code failure;
        for (fs::recursive_directory_iterator it(out, failure), end; !failure && it != end; it.increment(failure)) {
            std::string name = it->path().filename().string();
            bool manifest = it->path().parent_path() == fs::path(out);  // the manifest's lies in OUT itself
            // Temporary names contain ".tessaline-", and so does the finished manifest, which is
            // excluded by its full name. With pages_only a temporary file directly in OUT does not
            // count either, so the signal waits for a page.
            if (name.find(".tessaline-") != std::string::npos && name != ".tessaline-render" &&
                !(pages_only && manifest))
                return true;
        }
        return false;
    };
    // An expectation and not an assertion: returning here would leave the run going and this
    // process still adopting orphans.
    EXPECT_TRUE(wait_below(out, [&] { return temporary(GetParam().while_writing_a_page); }));
    kill(pid, GetParam().signal_number);
    int status = 0;
    waitpid(pid, &status, 0);
    // The run ends only once its workers have: none is left to wait for.
    std::size_t left_behind = 0;
    // waitpid(-1) gives each remaining child in turn and fails once there is none. As orphans are
    // handed to this process, a worker that outlived the run is counted here.
    for (int worker_status; waitpid(-1, &worker_status, 0) > 0;)
        ++left_behind;
    // The setting belongs to the whole process, so it is taken back for the tests that follow.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(left_behind, 0u) << "workers outlived the run";
    EXPECT_FALSE(temporary(false)) << "a temporary file was left";
    // The run has to die of the signal itself after clearing up, not leave with a status of its
    // own; that is how whoever started it can tell that it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().signal_number) << status;
    for (const std::string &file : files_under(out)) {
        if (file.ends_with("large.html")) {
            // Cuts the gateway out of the path. In "cgi-bin/to88592.exe/docs/large.html" the first
            // slash is at 7 and ".exe/" at 15, so 15 + 4 - 7 - 1 = 11 letters from position 8 give
            // "to88592.exe".
            std::string gateway = file.substr(file.find('/') + 1, file.find(".exe/") + 4 - file.find('/') - 1);
            EXPECT_TRUE(read_file(out + "/" + file) == served_body(site, "/cgi-bin/" + gateway, "/docs/large.html"))
                << file << " is not whole";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderInterrupted, ::testing::Values(
    InterruptCase{"interrupt_while_a_page_is_written", SIGINT, true},
    InterruptCase{"terminate_while_a_page_is_written", SIGTERM, true},
    InterruptCase{"terminate_before_any_page", SIGTERM, false}),
    [](const ::testing::TestParamInfo<InterruptCase> &info) { return info.param.name; });

// The words of a query as a CGI program's arguments: the gateway serves its
// page, the command started as a CGI program renders nothing.
TEST(RenderUnderAServer, WordsOfAQueryServeThePageAndRenderNothing)
{
    ScratchFolder folder;
    std::string page = folder.put("page.html", "\x9a\n");
    CommandRun run = command_with({"render", folder.path, folder.path + "/out"});
    run.env = {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"},
               {"SCRIPT_NAME", "/cgi-bin/to88592.exe"}, {"PATH_INFO", "/page.html"},
               {"PATH_TRANSLATED", page}, {"QUERY_STRING", "render+" + folder.path + "+" + folder.path + "/out"}};
    CommandResult command = run_command(run);
    EXPECT_EQ(command.status, 1);
    EXPECT_EQ(command.output, "");
    // The same arguments and environment for the other program. It must go by the request and
    // serve the page, although its first argument is "render".
    run.program = cgi_program_path();
    CommandResult gateway = run_command(run);
    EXPECT_EQ(gateway.status, 0);
    EXPECT_EQ(gateway.output, "Content-Type: text/html\n\n\xb9\n");
    // Neither program made the out folder that the words asked for.
    EXPECT_EQ(folder_names(folder.path), (std::vector<std::string>{"page.html"}));
}

// --- what a run cannot read ---

// Every file under a folder with its bytes.
std::map<std::string, std::string> contents_under(const std::string &folder)
{
    std::map<std::string, std::string> contents;
    for (const std::string &file : files_under(folder))
        contents[file] = read_file(folder + "/" + file);
    return contents;
}

// Counts line feeds, so a last line without one is not counted.
std::size_t lines_in(const std::string &text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A part of the site made unreadable after a good run.
struct UnreadableCase {
    std::string name;
    std::string path;   // in the site; "" for the site itself
    // 0 takes away everything. 0444 on a folder lets its names be read but not the files behind
    // them.
    mode_t      mode;   // given to it for the run
    std::string named;  // the one line on standard error, after "tessaline render: "
};

void PrintTo(const UnreadableCase &c, std::ostream *os)
{
    *os << c.name;
}

class RenderUnreadable : public Render, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(RenderUnreadable, FailsAndKeepsItsLastPagesForTheNextRun)
{
    ASSERT_EQ(render().status, 0);
    std::map<std::string, std::string> before = contents_under(out);
    // The case for the site itself has an empty path, and the slash is left out with it.
    std::string path = GetParam().path.empty() ? site : site + "/" + GetParam().path;
    struct stat status{};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    ASSERT_EQ(chmod(path.c_str(), GetParam().mode), 0);
    CommandResult r = render_bound();
    // Put back directly after the run and before its results are looked at, so that a failed
    // expectation cannot leave a folder that neither the next run nor the clean-up can enter. The
    // mask keeps the permission bits of st_mode and drops those for the file's type.
    ASSERT_EQ(chmod(path.c_str(), status.st_mode & 07777), 0);
    EXPECT_EQ(r.status, 1) << r.output;
    // The whole of standard error is compared: one line for the part that could not be read, and
    // none for the files below it.
    EXPECT_EQ(r.errors, "tessaline render: " + GetParam().named + "\n");
    // What cannot be read must not be taken for deleted, which would cost the site its last good
    // pages.
    EXPECT_NE(r.output.find("0 outputs removed; 1 failed"), std::string::npos) << r.output;
    EXPECT_EQ(contents_under(out), before) << "its pages, and the manifest, are as they were";

    r = render();
    EXPECT_EQ(r.status, 0) << r.errors;
    // The manifest still holds the entries of the part that was unreadable, so nothing needs
    // rendering once the mode is back.
    EXPECT_NE(r.output.find("0 rendered, 6 unchanged; 0 other files copied; 0 outputs removed; 0 failed"),
              std::string::npos) << r.output;
}

// A folder with mode 0444 still gives its list of names, so there the message is about b.cz and
// not about the folder. The site itself is named "." because its path within the site is empty.
INSTANTIATE_TEST_SUITE_P(Cases, RenderUnreadable, ::testing::Values(
    UnreadableCase{"folder", "docs/deeper", 0, "docs/deeper: cannot read the folder: Permission denied"},
    UnreadableCase{"folder_listed_but_not_searchable", "docs/deeper", 0444,
                   "docs/deeper/b.cz: cannot read: Permission denied"},
    UnreadableCase{"the_site_itself", "", 0, ".: cannot read the folder: Permission denied"},
    UnreadableCase{"document", "docs/a.html", 0, "docs/a.html: cannot read: Permission denied"},
    UnreadableCase{"other_file", "docs/pic.gif", 0, "docs/pic.gif: cannot read: Permission denied"}),
    [](const ::testing::TestParamInfo<UnreadableCase> &info) { return info.param.name; });

TEST_F(Render, APartUnreadableWhileEverythingIsRenderedAgainIsRenderedOnceReadable)
{
    ASSERT_EQ(render().status, 0);
    // Another build of the program renders everything again, but cannot read docs/deeper.
    std::string other = scratch.path + "/tessaline-other";
    // One byte more than the real program, which makes it another build to the run, as in the test
    // for another build above.
    scratch.put("tessaline-other", read_file(program_path()) + '\0');
    fs::permissions(other, fs::perms::owner_all);
    CommandRun run = command_with({"render", site, out});
    run.program = other;
    run.bound_by_permissions = true;
    std::string deeper = site + "/docs/deeper";
    ASSERT_EQ(chmod(deeper.c_str(), 0), 0);
    CommandResult r = run_command(run);
    ASSERT_EQ(chmod(deeper.c_str(), 0755), 0);
    EXPECT_EQ(r.status, 1);
    // Five documents are seen, since b.cz lies in the closed folder, and all five are rendered for
    // the new build. The picture is copied again for the same reason. The folder is the one
    // failure.
    EXPECT_NE(r.output.find("5 documents into " + std::to_string(every_code().size()) +
                            " encodings: 5 rendered, 0 unchanged; 1 other files copied; 0 outputs removed; 1 failed"),
              std::string::npos) << r.output;
    // The pages of b.cz that the first build made stay in place, although this run did not see the
    // document.
    for (const std::string &gateway : gateway_files(every_code()))
        EXPECT_TRUE(fs::exists(out + "/cgi-bin/" + gateway + "/docs/deeper/b.cz")) << gateway;
    // Its pages are the last build's: the next run must not take them as done.
    r = run_command(run);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.output.find("1 rendered, 5 unchanged"), std::string::npos) << r.output;
    r = run_command(run);
    EXPECT_NE(r.output.find("0 rendered, 6 unchanged"), std::string::npos) << r.output;
}

// A chain of folders below top, deeper than a path can name: made and
// removed one segment at a time, as no single path reaches its end.
struct DeepChain {
    // Kept open for the object's whole life, because the destructor starts again from it.
    int                      top = -1;
    std::vector<std::string> segments;
    std::string              file;

    DeepChain(const std::string &folder, std::size_t bytes, std::string name) : file(std::move(name))
    {
        top = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A duplicate, since the loop closes the folder it leaves at each step and top has to stay
        // open.
        int fd = dup(top);
        // A segment of 200 letters and its slash take 201 bytes. For 4096 bytes the loop makes 21
        // segments, 4221 bytes in all, so the path is longer than asked for. It also stops when a
        // folder could not be opened.
        for (std::size_t depth = 0; fd >= 0 && depth * 201 < bytes; ++depth) {
            segments.push_back(std::string(200, static_cast<char>('a' + depth % 26)));
            mkdirat(fd, segments.back().c_str(), 0755);
            int inner = openat(fd, segments.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = inner;
        }
        int page = fd >= 0 ? openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
        // made is set only when the file at the very end was written, so the test can tell a chain
        // that broke off from a whole one.
        if (page >= 0 && write(page, "\x9a\n", 2) == 2)
            made = true;
        if (page >= 0)
            close(page);
        if (fd >= 0)
            close(fd);
    }
    ~DeepChain()
    {
        // Holds the folders from the top down, one more than there are segments: folders[i] is the
        // folder that contains segments[i], and the last one contains the file.
        std::vector<int> folders{dup(top)};
        for (const std::string &segment : segments)
            folders.push_back(openat(folders.back(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        unlinkat(folders.back(), file.c_str(), 0);
        // From the deepest up, as a folder must be empty to be removed; the file has gone just
        // before. i is unsigned, so it is compared before it is lowered and the loop ends after 0.
        for (std::size_t i = segments.size(); i-- > 0;)
            unlinkat(folders[i], segments[i].c_str(), AT_REMOVEDIR);
        for (int fd : folders)
            close(fd);
        close(top);
    }
    bool made = false;
};

TEST_F(Render, AFolderDeeperThanAPathCanNameIsAFailure)
{
    // Once just past the limit for a path and once at four times that length.
    for (std::size_t bytes : {std::size_t{PATH_MAX}, std::size_t{4 * PATH_MAX}}) {
        // Declared before the chain, so it is destroyed after it: the chain takes its folders away
        // before the scratch folder is cleared.
        ScratchFolder deep;
        std::string top = deep.path + "/site";
        deep.put("site/page.html", "\x9a\n");
        DeepChain chain(top, bytes, "page.html");
        ASSERT_TRUE(chain.made);
        CommandResult r = run_args({"render", "-e", "88592", top, deep.path + "/out"});
        EXPECT_EQ(r.status, 1) << bytes;
        EXPECT_NE(r.errors.find(": cannot read: File name too long"), std::string::npos) << r.errors.substr(0, 200);
        // One line for the whole chain, not one for each of its folders.
        EXPECT_EQ(lines_in(r.errors), 1u);
        // The page at the top of the site is still rendered, and the one at the end of the chain
        // is the failure.
        EXPECT_NE(r.output.find("1 documents into 1 encodings: 1 rendered, 0 unchanged; 0 other files copied; "
                                "0 outputs removed; 1 failed"), std::string::npos) << r.output;
    }
}

// --- the manifest is OUT's, and OUT may be anyone's ---

std::string with_entry(const std::string &manifest, const std::string &line)
{
    // Steps over the four header lines, so the new line becomes the first entry and all the others
    // follow unchanged.
    std::size_t at = 0;
    for (int header_lines = 0; header_lines < 4; ++header_lines)
        at = manifest.find('\n', at) + 1;
    return manifest.substr(0, at) + line + "\n" + manifest.substr(at);
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // Only the first match is replaced. Without a match the text comes back as it was, and a case
    // built on it fails because the run then believes the manifest.
    std::size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A manifest edited after a good run; the victim is a file render never made.
struct ManifestCase {
    std::string                              name;
    std::function<std::string(std::string)> edit;
    std::string                              victim;  // under the scratch folder, or ""
};

void PrintTo(const ManifestCase &c, std::ostream *os)
{
    *os << c.name;
}

class RenderDistrustsItsManifest : public Render, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(RenderDistrustsItsManifest, RendersEverythingAndRemovesNothing)
{
    ASSERT_EQ(render().status, 0);
    std::string manifest = read_file(manifest_path());
    // The edits below rely on this form of the file, so a manifest of another kind stops the test
    // here.
    ASSERT_EQ(manifest.rfind("tessaline render manifest ", 0), 0u) << manifest;
    if (!GetParam().victim.empty())
        scratch.put(GetParam().victim, "not render's\n");
    // Replaces the manifest in out while the pages of the good run stay where they are.
    scratch.put("out/.tessaline-render", GetParam().edit(manifest));
    fs::remove(site + "/docs/notes.txt");  // its pages would go, were the manifest believed

    CommandResult r = render();
    EXPECT_EQ(r.status, 0) << r.errors;
    // Standard error holds this one warning and nothing else, and the status is 0: a manifest that
    // is not believed costs work but is no failure.
    EXPECT_EQ(r.errors, "tessaline render: " + manifest_path() +
                            ": not a manifest this program wrote; everything is rendered again and nothing removed\n");
    // Without a manifest to compare with, the five documents are rendered and the picture is
    // copied again. No output is removed, not even those of notes.txt, whose document is gone.
    EXPECT_NE(r.output.find("5 documents into " + std::to_string(every_code().size()) +
                            " encodings: 5 rendered, 0 unchanged; 1 other files copied; 0 outputs removed; 0 failed"),
              std::string::npos) << r.output;
    if (!GetParam().victim.empty()) {
        EXPECT_EQ(read_file(scratch.path + "/" + GetParam().victim), "not render's\n");
    }
    for (const std::string &gateway : gateway_files(every_code()))
        EXPECT_TRUE(fs::exists(out + "/cgi-bin/" + gateway + "/docs/notes.txt")) << gateway;
    // The searched text is 16 characters long: a tab, the 14 of "docs/notes.txt" and a line feed.
    // Erasing from the start of its line to notes + 16 takes out exactly that entry, and the rest
    // of the first manifest must equal the new one byte for byte.
    std::size_t notes = manifest.find("\tdocs/notes.txt\n");
    std::size_t line = manifest.rfind('\n', notes) + 1;
    EXPECT_EQ(read_file(manifest_path()), manifest.erase(line, notes + 16 - line))
        << "the new manifest is the run's own";
}

// Each case breaks one rule for a manifest: names stay below OUT, have no empty, "." or hidden
// segment and no zero byte; kinds and encodings are known; entries are in order and the last line
// is ended. Where a victim is named, it lies where a run that believed the edited manifest would
// remove a file. The prefix "cgi-bin" without its slash, for instance, joins with out to
// "outcgi-bin".
INSTANTIATE_TEST_SUITE_P(Cases, RenderDistrustsItsManifest, ::testing::Values(
    ManifestCase{"entry_climbing_out_of_out",
                 [](std::string m) { return with_entry(m, "c\t9\t0\t0000000000000000\t../victim/victim.txt"); },
                 "victim/victim.txt"},
    ManifestCase{"entry_from_the_top", [](std::string m) { return with_entry(m, "c\t9\t0\t0\t/mine.txt"); },
                 "out/mine.txt"},
    ManifestCase{"entry_with_an_empty_segment",
                 [](std::string m) { return with_entry(m, "c\t9\t0\t0\tdocs//mine.txt"); }, "out/docs/mine.txt"},
    ManifestCase{"entry_with_a_dot_segment",
                 [](std::string m) { return with_entry(m, "c\t9\t0\t0\tdocs/./mine.txt"); }, "out/docs/mine.txt"},
    ManifestCase{"entry_with_a_hidden_name", [](std::string m) { return with_entry(m, "c\t9\t0\t0\t.mine"); },
                 "out/.mine"},
    ManifestCase{"entry_with_a_zero_byte",
                 [](std::string m) {
                     // The name with the zero byte is put directly after docs/pic.gif, which it
                     // begins with, so the order of the entries stays right. The byte is added as
                     // a string of length 1 because a literal would end at it.
                     return replaced(m, "\tdocs/pic.gif\n", "\tdocs/pic.gif\nc\t9\t0\t0\tdocs/pic.gif" +
                                                                std::string(1, '\0') + "x\n");
                 },
                 ""},
    ManifestCase{"entry_of_an_unknown_kind",
                 [](std::string m) { return replaced(m, "\nd\t", "\nx\t"); }, ""},
    ManifestCase{"entries_out_of_order",
                 [](std::string m) {
                     // Swaps two entries that follow each other. a_start is the beginning of the
                     // line for default.htm, and the text from a_end to b_end is the line for
                     // docs/a.html, so nothing but the order changes.
                     std::string a = "\tdefault.htm\n", b = "\tdocs/a.html\n";
                     std::size_t a_end = m.find(a) + a.size(), b_end = m.find(b) + b.size();
                     std::size_t a_start = m.rfind('\n', a_end - a.size()) + 1;
                     std::string first = m.substr(a_start, a_end - a_start), second = m.substr(a_end, b_end - a_end);
                     return m.substr(0, a_start) + second + first + m.substr(b_end);
                 },
                 ""},
    ManifestCase{"last_line_unended", [](std::string m) { return m.substr(0, m.size() - 1); }, ""},
    ManifestCase{"prefix_climbing_out_of_out",
                 [](std::string m) {
                     // With the prefix "/.." a document victim.txt would have its page at
                     // out/../to88592.exe/victim.txt, which is the victim's place beside out.
                     return with_entry(replaced(m, "\nprefix /cgi-bin\n", "\nprefix /..\n"), "d\t9\t0\t0\tvictim.txt");
                 },
                 "to88592.exe/victim.txt"},
    ManifestCase{"prefix_not_absolute",
                 [](std::string m) { return replaced(m, "\nprefix /cgi-bin\n", "\nprefix cgi-bin\n"); },
                 "outcgi-bin/to88592.exe/docs/notes.txt"},
    ManifestCase{"unknown_encoding",
                 [](std::string m) { return replaced(m, "\nencodings ", "\nencodings EBCDIC "); }, ""}),
    [](const ::testing::TestParamInfo<ManifestCase> &info) { return info.param.name; });

TEST_F(Render, NothingIsRemovedThroughALinkInTheOutput)
{
    ASSERT_EQ(render().status, 0);
    std::string elsewhere = scratch.path + "/elsewhere";
    // The real folder moves away and a link takes its place, so the path out/docs/pic.gif still
    // leads to the copied picture.
    fs::rename(out + "/docs", elsewhere);
    fs::create_symlink(elsewhere, out + "/docs");
    // With its source gone from the site the copy is due to be removed, which is what the run then
    // tries.
    fs::remove(site + "/docs/pic.gif");
    CommandResult r = render();
    EXPECT_EQ(r.status, 1);
    // A link in the place of a folder is not followed, so the removal fails with the system's
    // reason, and that counts as the run's one failure.
    EXPECT_EQ(r.errors, "tessaline render: cannot remove " + out + "/docs/pic.gif: Not a directory\n");
    EXPECT_NE(r.output.find("0 other files copied; 0 outputs removed; 1 failed"), std::string::npos) << r.output;
    // The picture behind the link is still there with its ten bytes.
    EXPECT_EQ(read_file(elsewhere + "/pic.gif"), std::string("GIF89a\x00\x01\x9a\xff", 10));
}

// --- the shape of the site changes between runs ---

struct ReshapeCase {
    std::string              name;
    // Removed as a whole between the runs, file or folder, before the new files are put there.
    std::string              replaced;  // the name in the site that changes from a folder to a file or back
    std::vector<std::string> before;    // files of the site for the first run
    std::vector<std::string> after;     // what replaces them for the second
};

void PrintTo(const ReshapeCase &c, std::ostream *os)
{
    *os << c.name;
}

class RenderReshaped : public Render, public ::testing::WithParamInterface<ReshapeCase> {};

TEST_P(RenderReshaped, OneRunMakesWhatAFreshRunMakes)
{
    for (const std::string &file : GetParam().before)
        scratch.put("site/" + file, "\x9a " + file + "\n");
    ASSERT_EQ(render().status, 0);
    fs::remove_all(site + "/" + GetParam().replaced);
    // Another letter than in the first run, 9E for 9A, so a page left over from before cannot pass
    // for a new one.
    for (const std::string &file : GetParam().after)
        scratch.put("site/" + file, "\x9e " + file + "\n");
    CommandResult r = render();
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
    // Beside out and not in it, so that neither run sees the other's files.
    std::string fresh = out + "-fresh";
    ASSERT_EQ(run_args({"render", site, fresh}).status, 0);
    // The manifest is among the compared files, so it too must come out as if there had been no
    // earlier run.
    EXPECT_EQ(contents_under(out), contents_under(fresh));
}

// "zz" sorts after all other names of the site and is handled last; "docs/mid" falls between
// docs/latin2.HTM and docs/notes.txt, with entries still to come. A name without a document's
// ending is copied, and one ending in .html is rendered, so each kind is tried in both directions.
INSTANTIATE_TEST_SUITE_P(Cases, RenderReshaped, ::testing::Values(
    ReshapeCase{"folder_becomes_a_copy_at_the_end", "zz", {"zz/x.gif", "zz/y.html"}, {"zz"}},
    ReshapeCase{"folder_becomes_a_document_at_the_end", "zz.html", {"zz.html/inside.txt", "zz.html/x.gif"},
                {"zz.html"}},
    ReshapeCase{"copy_becomes_a_folder_at_the_end", "zz", {"zz"}, {"zz/x.gif", "zz/y.html"}},
    ReshapeCase{"document_becomes_a_folder_at_the_end", "zz.html", {"zz.html"},
                {"zz.html/inside.txt", "zz.html/x.gif"}},
    ReshapeCase{"folder_becomes_a_copy_midway", "docs/mid", {"docs/mid/x.gif"}, {"docs/mid"}},
    ReshapeCase{"folder_becomes_a_document_midway", "docs/mid.html", {"docs/mid.html/inside.txt"},
                {"docs/mid.html"}},
    ReshapeCase{"document_becomes_a_folder_midway", "docs/mid.html", {"docs/mid.html"},
                {"docs/mid.html/inside.txt"}}),
    [](const ::testing::TestParamInfo<ReshapeCase> &info) { return info.param.name; });

// --- a file of the site where the gateways' pages go ---

struct InTheWayCase {
    std::string              name;
    std::string              file;     // in the site
    std::vector<std::string> options;
};

void PrintTo(const InTheWayCase &c, std::ostream *os)
{
    *os << c.name;
}

class RenderBlocked : public Render, public ::testing::WithParamInterface<InTheWayCase> {};

TEST_P(RenderBlocked, NamesTheFileOnceAndWritesNothing)
{
    scratch.put("site/" + GetParam().file, "#!/bin/sh\n");
    CommandResult r = render(GetParam().options);
    EXPECT_EQ(r.status, 1);
    // One line, even for the file "cgi-bin", which stands in the way of all the gateways at once.
    EXPECT_EQ(r.errors, "tessaline render: " + GetParam().file +
                            ": a file of the site lies where the gateways' pages go (see --script-prefix)\n");
    EXPECT_EQ(r.output, "");
    // The clash is found before the output folder is made, so a refused run leaves nothing to
    // clear up.
    EXPECT_FALSE(fs::exists(out));
}

// A file blocks a gateway's folder and also any folder above it: with the prefix /gw/x the file
// "gw" is enough. The last case uses the short forms -p and -e.
INSTANTIATE_TEST_SUITE_P(Cases, RenderBlocked, ::testing::Values(
    InTheWayCase{"gateway_folder", "cgi-bin/to88592.exe", {}},
    InTheWayCase{"chooser_folder", "cgi-bin/towhichcode.exe", {}},
    InTheWayCase{"prefix_folder", "cgi-bin", {}},
    InTheWayCase{"gateway_folder_at_the_top", "toCP1250.exe", {"--script-prefix", ""}},
    InTheWayCase{"first_folder_of_a_deeper_prefix", "gw", {"--script-prefix", "/gw/x"}},
    InTheWayCase{"gateway_of_the_chosen_encodings", "gw/to88592.exe", {"-p", "/gw", "-e", "88592"}}),
    [](const ::testing::TestParamInfo<InTheWayCase> &info) { return info.param.name; });

TEST_F(Render, FilesOfTheSiteBesideTheGatewaysPagesAreCopied)
{
    // A gateway of another encoding, and a folder named as a gateway: neither is in the way.
    scratch.put("site/cgi-bin/toCP852.exe", "#!/bin/sh\n");
    // Copied into the same output folder that the pages of to88592.exe are written to; the two
    // must live side by side.
    scratch.put("site/cgi-bin/to88592.exe/x.gif", "GIF89a");
    CommandResult r = render({"-e", "88592"});
    EXPECT_EQ(r.status, 0) << r.errors;
    // Only 88592 was asked for, so no page goes to toCP852.exe and the file can keep its name.
    EXPECT_EQ(read_file(out + "/cgi-bin/toCP852.exe"), "#!/bin/sh\n");
    EXPECT_EQ(read_file(out + "/cgi-bin/to88592.exe/x.gif"), "GIF89a");
    expect_pages_served("/cgi-bin", {"88592"});
}

// --- what a name shows on standard error ---

TEST_F(Render, NamesOnStandardErrorAreEscaped)
{
    // Dangling links with names that a terminal would act on, or that are not text.
    struct Named {
        std::string file;   // in docs/
        std::string shown;  // as standard error names it
    };
    // Control characters and bytes that are not valid UTF-8 are shown as escapes, and a backslash
    // is doubled so that it cannot be mistaken for one. C2 9B is valid UTF-8 but a control
    // character, so it is escaped too. The last name is ordinary text and stays as it is. The
    // "\x9b" literal is closed before "31m", since the digits would otherwise belong to the
    // escape.
    std::vector<Named> names{{"clear\x1b[2J\x07.html", "clear\\x1b[2J\\x07.html"},
                             {"return\r.html", "return\\r.html"},
                             {"tab\t.html", "tab\\t.html"},
                             {"csi\xc2\x9b" "31m.html", "csi\\xc2\\x9b31m.html"},
                             {"delete\x7f.html", "delete\\x7f.html"},
                             {"latin2 \xe8.html", "latin2 \\xe8.html"},
                             {"cut \xc5.html", "cut \\xc5.html"},
                             {"back\\slash.html", "back\\\\slash.html"},
                             {"p\xc5\x99\xc3\xadli\xc5\xa1.html", "p\xc5\x99\xc3\xadli\xc5\xa1.html"}};
    for (const Named &name : names)
        fs::create_symlink(site + "/nowhere", site + "/docs/" + name.file);
    // Kept out of the list because it fails in another way: the manifest has one entry a line, so
    // a name with a line feed has no place in it.
    fs::create_symlink(site + "/nowhere", site + "/docs/line\nfeed.html");
    CommandResult r = render();
    EXPECT_EQ(r.status, 1);
    for (const Named &name : names)
        EXPECT_NE(r.errors.find("tessaline render: docs/" + name.shown + ": cannot read: No such file or directory\n"),
                  std::string::npos) << shown(name.file) << "\n" << r.errors;
    EXPECT_NE(r.errors.find("tessaline render: docs/line\\nfeed.html: name left out (a line feed or too long)\n"),
              std::string::npos) << r.errors;
    // Nine names and the one with the line feed make ten lines; an unescaped line feed would add
    // another.
    EXPECT_EQ(lines_in(r.errors), names.size() + 1);
    // The cast matters where char is signed: the bytes of the Czech letters would be negative and
    // fail the comparison.
    for (char c : r.errors)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << r.errors;
}

// --- noticing a change ---

TEST_F(Render, AnEditKeepingSizeAndTimeIsNoticedWhateverItsBytes)
{
    // Two contents of one size that a hash built of one invertible step per
    // 8-byte word cannot tell apart: the word in the comment was solved for.
    std::string first("<P>Original page text</P>\n<!--  12345678-->\n");
    // The bytes before the solved word number 26 + 6 = 32, so it fills bytes 32 to 39, one whole
    // 8-byte word. Its place and length must stay as they are; 44 is the length of both contents.
    std::string second("<P>Replaced page text</P>\n<!--  \xa2\x49\x23\x53\xbd\x25\x55\x0c-->\n", 44);
    ASSERT_EQ(first.size(), second.size());
    scratch.put("site/docs/a.html", first);
    ASSERT_EQ(render().status, 0);
    struct stat status{};
    ASSERT_EQ(stat((site + "/docs/a.html").c_str(), &status), 0);
    scratch.put("site/docs/a.html", second);
    timespec times[2] = {status.st_atim, status.st_mtim};
    // After the write, as the write sets a new time. Size and modification time are now those of
    // the first run, and only the bytes differ.
    ASSERT_EQ(utimensat(AT_FDCWD, (site + "/docs/a.html").c_str(), times, 0), 0);
    CommandResult r = render();
    // Only this one document is rendered; the other five show that the run did not simply start
    // over.
    EXPECT_NE(r.output.find("1 rendered, 5 unchanged"), std::string::npos) << r.output;
    expect_pages_served("/cgi-bin", every_code());
}

// --- one page, in this process ---

// The static server labels each gateway's pages with its charset
// (deploy/nginx/render.conf), so a page's own declaration must name the same
// one, as the gateway makes it do when it labels its pages.
TEST_F(Render, APageDeclaresTheEncodingItIsServedIn)
{
    scratch.put("site/declared.html",
                "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=windows-1250\">\n\x9a\n");
    CommandResult r = render({"--encodings", "ASCII,88592,UTF8"});
    ASSERT_EQ(r.status, 0) << r.errors;
    struct {
        const char *gateway, *charset;
    } const cases[] = {{"toASCII.exe", "US-ASCII"}, {"to88592.exe", "ISO-8859-2"}, {"toUTF8.exe", "UTF-8"}};
    for (const auto &c : cases) {
        std::string script = std::string("/cgi-bin/") + c.gateway;
        std::string rendered = read_file(out + script + "/declared.html");
        // The closing quote is part of what is looked for, so a longer name that merely begins
        // with this one does not match.
        EXPECT_NE(rendered.find(std::string("charset=") + c.charset + "\""), std::string::npos) << rendered;
        // A second declaration left beside the new one would contradict it.
        EXPECT_EQ(rendered.find("windows-1250"), std::string::npos) << rendered;
        EXPECT_EQ(rendered, served_body(site, script, "/declared.html", {{"TESSALINE_CHARSET_LABEL", "1"}}));
    }
}

TEST(RenderPage, WritesTheBodyAndNoFileForAnAnswerThatIsNoPage)
{
    ScratchFolder folder;
    folder.put("site/page.html", "\x9a\n");
    folder.put("site/picture.gif", "GIF89a");
    // The output folder, the script prefix and the encodings. Nothing has made the output folder
    // yet, so the first call has to create the folders for its page.
    RenderLayout layout{folder.path + "/out", "/cgi-bin", {find_encoding("88592")}};
    int error = 0;
    EXPECT_EQ(render_page(folder.path + "/site", "page.html", "to88592.exe", layout, default_settings, error),
              PageOutcome::written);
    EXPECT_EQ(read_file(folder.path + "/out/cgi-bin/to88592.exe/page.html"), "\xb9\n");

    // The gateway redirects a file it does not serve: no page, and no file left.
    EXPECT_EQ(render_page(folder.path + "/site", "picture.gif", "to88592.exe", layout, default_settings, error),
              PageOutcome::not_document);
    // The page of the first call is the only name there, so the refused picture left neither an
    // empty file nor a temporary one.
    EXPECT_EQ(folder_names(folder.path + "/out/cgi-bin/to88592.exe"), std::vector<std::string>{"page.html"});
}

}  // namespace
