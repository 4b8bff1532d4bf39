#include "gateway/gateway.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "gateway/answer.h"
#include "gateway/gateway_fixture.h"
#include "request/output.h"
#include "request/request.h"

#include "support/case_printing.h"
#include "support/thread_waits.h"
#include "gateway/bar.h"
#include "gateway/directives.h"
#include "gateway/document.h"
#include "gateway/document_feed.h"

namespace {

const std::string not_found =
    "Status: 404 Not Found\n"
    "Content-type: text/html\n"
    "\n"
    "<H1>Not Found</H1>\n"
    "The requested object does not exist on this server. \n"
    "The link you followed is either outdated, inaccurate, or the server\n"
    "has been instructed not to let you have it.";

TEST_F(GatewayTest, AFolderIsServedThroughItsDefaultPage)
{
    put("/docs/default.htm", "welcome\n");
    path_info = "/docs/";  // a trailing "/" is not doubled
    EXPECT_EQ(serve(), "Content-Type: text/html\n\nwelcome\n");
    path_translated = root + "/docs";  // a server that names the folder without it
    EXPECT_EQ(serve(), "Content-Type: text/html\n\nwelcome\n");
}

const std::string moved = "Status: 301 Moved permanently\nLocation: ";

// Named without its final "/", a folder's page would have its relative links
// resolve against the folder above: the reader is sent to the same gateway's
// address with it, the path escaped as a path and the query as it came (the
// gateway it leads to converts it), whether the folder has a page or not.
TEST_F(GatewayTest, AFolderNamedWithoutItsSlashIsRedirectedToTheGatewaysAddressWithIt)
{
    put("/docs/default.htm", "welcome\n");
    make_folder("/a b\"<%?#");
    make_folder("/empty");
    const std::string gateway = "http://www.example.cz:80/cgi-bin/to88592.exe";
    struct Case {
        std::string path_info, query, location;
    };
    for (const Case &c : {Case{"/docs", "", gateway + "/docs/"},
                          Case{"/docs", "q=\x9a&kod=__CHARSET__&x=%9A", gateway + "/docs/?q=\x9a&kod=__CHARSET__&x=%9A"},
                          Case{"/docs", "a=\"<b>' c", gateway + "/docs/?a=%22%3Cb%3E%27%20c"},
                          Case{"/a b\"<%?#", "", gateway + "/a%20b%22%3C%25%3F%23/"},
                          Case{"/empty", "", gateway + "/empty/"}}) {
        path_info = c.path_info;
        query_string = c.query;
        EXPECT_EQ(serve(), moved + c.location + "\n\n") << c.path_info << "?" << c.query;
    }
    // The root itself, named with no path at all; over HTTPS, an IPv6 name.
    path_info = "";
    path_translated = root;
    query_string = "";
    https = true;
    server_name = "::1";
    server_port = "8443";
    EXPECT_EQ(serve(), moved + "https://[::1]:8443/cgi-bin/to88592.exe/\n\n");
}

// TESSALINE_INDEX: the first name of the list that is a file in the folder;
// a folder of that name is none. A page of a type the gateway does not serve
// is the server's, as any such file.
TEST_F(GatewayTest, AFolderIsServedThroughTheFirstOfItsIndexFilesThatExists)
{
    put("/a/index.html", "a: index.html\n");
    put("/a/index.htm", "a: index.htm\n");
    put("/b/default.htm", "b: default.htm\n");
    put("/b/index.html", "b: index.html\n");
    make_folder("/c/index.html");
    put("/c/index.htm", "c: index.htm\n");
    put("/d/index.php", "<?php ?>\n");
    put("/d/index.html", "d: index.html\n");
    put("/e/notes.txt", "P\xf8\xedli\x9a\n");
    const std::pair<std::string, std::string> cases[] = {
        {"/a/", "Content-Type: text/html\n\na: index.html\n"},
        {"/b/", "Content-Type: text/html\n\nb: default.htm\n"},
        {"/c/", "Content-Type: text/html\n\nc: index.htm\n"},
        {"/d/", "Content-Type: text/html\n\nd: index.html\n"},
        {"/e/", not_found},
    };
    index = "default.htm index.html index.htm";
    for (const auto &[path, response] : cases) {
        path_info = path;
        EXPECT_EQ(serve(), response) << path;
    }
    index = "index.php index.html";
    path_info = "/d/";
    EXPECT_EQ(serve(), moved + "http://www.example.cz:80/d/\n\n");
    // Spaces and tabs between the names, and a text file's own type.
    index = " \tnotes.txt   index.html\t";
    path_info = "/e/";
    EXPECT_EQ(serve(), "Content-Type: text/plain\n\nP\xf8\xedli\xb9\n");
    path_info = "/a/";
    EXPECT_EQ(serve(), "Content-Type: text/html\n\na: index.html\n");
    // Unset, a folder's page is its default.htm alone.
    index.clear();
    path_info = "/a/";
    EXPECT_EQ(serve(), not_found);
}

// A server that goes on to other requests frees each one's texts once it is
// answered: the trees its document was opened under must name none of them.
TEST_F(GatewayTest, ADecidedDocumentLeavesNoTreeNamingTheRequestsTexts)
{
    put("/page.html", "<P>x</P>\n");
    std::string page = root + "/page.html";
    auto named_root = std::make_unique<std::string>(root);  // the request's own text
    TestExchange t;
    Exchange &x = t.x;
    x.request.script_name = script_name;
    x.request.path_info = "/page.html";
    x.request.path_translated = page;
    x.server.document_root = *named_root;
    ASSERT_TRUE(set_up_gateway(x));
    decide_document(x);
    ASSERT_EQ(x.answer.kind, AnswerKind::document);
    close_answer(x.answer);
    // The next request's trees, from a root of its own, keep nothing of this one's.
    named_root.reset();
    const std::string other = root + "/other", other_page = other + "/page.html";
    make_folder("/other");
    x.request.path_translated = other_page;
    x.server.document_root = other;
    decide_document(x);
    EXPECT_EQ(x.answer.kind, AnswerKind::not_found);
    ASSERT_EQ(x.trees.count, 1u);
    EXPECT_EQ(x.trees.trees[0].given, other);
    int fd = open_confined(x.trees, x.tree_cache, page.c_str());
    EXPECT_EQ(fd, -1);
    if (fd >= 0)
        ::close(fd);
}

// A page is opened as it is named; a folder whose name is a page's is still
// served through its default page, confined or not, named directly or
// through a link.
TEST_F(GatewayTest, AFolderNamedLikeAPageIsServedThroughItsDefaultPage)
{
    put("/kniha.html/default.htm", "folder\n");
    put("/strana.html", "file\n");
    ASSERT_EQ(::symlink((root + "/kniha.html").c_str(), (root + "/odkaz.html").c_str()), 0);
    const std::string folder = "Content-Type: text/html\n\nfolder\n";
    const std::pair<const char *, std::string> cases[] = {
        {"/kniha.html", moved + "http://www.example.cz:80/cgi-bin/to88592.exe/kniha.html/\n\n"},
        {"/kniha.html/", folder},
        {"/odkaz.html", moved + "http://www.example.cz:80/cgi-bin/to88592.exe/odkaz.html/\n\n"},
        {"/odkaz.html/", folder},
        {"/strana.html", "Content-Type: text/html\n\nfile\n"},
    };
    for (bool confined : {false, true}) {
        document_root = confined ? root : "";
        for (const auto &[path, response] : cases) {
            path_info = path;
            EXPECT_EQ(serve(), response) << path << ", confined " << confined;
        }
    }
}

TEST_F(GatewayTest, AFolderWithoutDefaultPageIsNotFound)
{
    make_folder("/empty");
    path_info = "/empty/";
    EXPECT_EQ(serve(), not_found);
    make_folder("/folders/default.htm");  // a folder of the name is no page
    path_info = "/folders/";
    EXPECT_EQ(serve(), not_found);
}

struct TypeCase {
    std::string name;
    std::string header;
};

void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

class ContentTypes : public GatewayTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(ContentTypes, FollowTheExtensionInAnyCase)
{
    put("/" + GetParam().name, "x\n");
    path_info = "/" + GetParam().name;
    EXPECT_EQ(serve(), GetParam().header + "\n\nx\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ContentTypes, ::testing::Values(
    TypeCase{"page.html", "Content-Type: text/html"},
    TypeCase{"page.HTML", "Content-Type: text/html"},
    TypeCase{"page.htm", "Content-Type: text/html"},
    TypeCase{"page.cz", "Content-Type: text/html"},
    TypeCase{"notes.txt", "Content-Type: text/plain"},
    TypeCase{"notes.TXT", "Content-Type: text/plain"}));

class Redirects : public GatewayTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(Redirects, SendEveryOtherFileToTheServerItself)
{
    put(GetParam(), "GIF89a");
    path_info = GetParam();
    EXPECT_EQ(serve(), "Status: 301 Moved permanently\nLocation: http://www.example.cz:80" +
                           GetParam() + "\n\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, Redirects, ::testing::Values(
    "/docs/picture.gif", "/README", "/notes.", "/docs.old/readme", "/page.html.bak", "/missing.gif"));

struct RedirectCase {
    const char *name;
    std::string path_info;
    std::string query;
    std::string server_name;
    std::string location;  // what follows "Location: "
};

void PrintTo(const RedirectCase &c, std::ostream *os) { *os << c.name; }

class RedirectLocations : public GatewayTest, public ::testing::WithParamInterface<RedirectCase> {};

// The server's own address for the file: the query as it came, every byte
// of the path that has a meaning in a URL escaped again (the server decoded
// it), and no byte that could end the header line.
TEST_P(RedirectLocations, NameTheServersOwnAddressForTheFile)
{
    const RedirectCase &c = GetParam();
    path_info = c.path_info;
    query_string = c.query;
    server_name = c.server_name;
    if (c.path_info.empty())
        path_translated = "";
    EXPECT_EQ(serve(), "Status: 301 Moved permanently\nLocation: " + c.location + "\n\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, RedirectLocations, ::testing::Values(
    RedirectCase{"WithTheQuery", "/docs/picture.gif", "a=1", "www.example.cz",
                 "http://www.example.cz:80/docs/picture.gif?a=1"},
    RedirectCase{"NoOtherHeaderLine", "/a\r\nSet-Cookie: x=1\n\n<script>.gif", "q=\"'`\x7f\x01 \xe8", "evil\nX: 1",
                 "http://evil%0AX:%201:80/a%0D%0ASet-Cookie:%20x=1%0A%0A%3Cscript%3E.gif?q=%22%27%60%7F%01%20\xe8"},
    RedirectCase{"TheSameResource", "/obrazky/a?b#c%d\\e.gif", "x=%3F?#\\", "www.example.cz",
                 "http://www.example.cz:80/obrazky/a%3Fb%23c%25d%5Ce.gif?x=%3F?#\\"},
    RedirectCase{"AVeryLongPathAndQuery", "/" + std::string(64 * 1024, 'p') + ".gif", std::string(100 * 1024, 'q'),
                 "www.example.cz",
                 "http://www.example.cz:80/" + std::string(64 * 1024, 'p') + ".gif?" + std::string(100 * 1024, 'q')},
    RedirectCase{"NoPathIsNoLoop", "", "", "www.example.cz", "http://www.example.cz:80"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GatewayTest, AMissingPageIsNotFound)
{
    path_info = "/missing.html";
    EXPECT_EQ(serve(), not_found);
    EXPECT_EQ(exchange->x.answer.kind, AnswerKind::not_found);
}

TEST_F(GatewayTest, AnUnreadablePageIsNotFound)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root can read any file";
    put("/secret.html", "x\n");
    chmod((root + "/secret.html").c_str(), 0);
    path_info = "/secret.html";
    EXPECT_EQ(serve(), not_found);
}

TEST_F(GatewayTest, AnEmptyDocumentGetsOnlyItsHeader)
{
    EXPECT_EQ(body_of(""), "");
}

TEST_F(GatewayTest, ADocumentWithoutFinalLineFeedKeepsItsLastBytes)
{
    EXPECT_EQ(body_of("a\nb\xe8"), "a\nb\xe8");
}

TEST_F(GatewayTest, EveryByteOfALargeDocumentArrivesInOrder)
{
    std::string document;
    for (int i = 0; document.size() < 300 * 1024; ++i)
        document += std::string(static_cast<std::size_t>(i % 1300), static_cast<char>('a' + i % 26)) + "\n";
    EXPECT_EQ(body_of(document), document);
}

// A directive cut by a piece's end is not seen; one within a piece is, and
// switches conversion off for the line's last byte.
struct PieceCase {
    std::size_t directive_at;  // offset of "<!--NOCODE-->" in a 1,200-byte line
    bool        recognised;
};

void PrintTo(const PieceCase &c, std::ostream *os) { *os << "NOCODE at " << c.directive_at; }

class Pieces : public GatewayTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(Pieces, ALongLineIsCutEvery511Bytes)
{
    std::string line(1200, 'x');
    line.replace(GetParam().directive_at, 13, "<!--NOCODE-->");
    line.back() = '\x8a';  // CP1250 Š: ISO-8859-2 A9 only while conversion is on
    std::string expected = line;
    expected.back() = GetParam().recognised ? '\x8a' : '\xa9';
    EXPECT_EQ(body_of(line + "\n"), expected + "\n");
}

INSTANTIATE_TEST_SUITE_P(Offsets, Pieces, ::testing::Values(
    PieceCase{0, true},
    PieceCase{498, true},     // ends with the first piece
    PieceCase{505, false},    // straddles the first cut
    PieceCase{511, true},     // starts the second piece
    PieceCase{1009, true},    // ends with the second piece
    PieceCase{1015, false},   // straddles the second cut
    PieceCase{1022, true},    // starts the third piece, of 178 bytes and the line feed
    PieceCase{1186, true}));

TEST_F(GatewayTest, APieceEndsAfterItsLineFeed)
{
    // Line of exactly 510 bytes and its line feed, then one of 511 and its line
    // feed, which makes a piece of the lone line feed.
    std::string a(510, 'a'), b(511, 'b');
    std::string doc = a + "\n" + b + "\n" + "<!--NOCODE-->\xe8\n";
    EXPECT_EQ(body_of(doc), doc);
    std::string lone = b + "\n<!--NOCODE-->\n\x8a\n";
    EXPECT_EQ(body_of(lone), lone);
}

TEST_F(GatewayTest, ADeepFolderIsServedUntilItsPathIsTooLongToOpen)
{
    // Folders nested down to a path of about 4,000 bytes, made step by step.
    std::string path;
    int dir = open(root.c_str(), O_DIRECTORY);
    while (root.size() + path.size() < 3980) {
        std::string part(200, 'd');
        ASSERT_EQ(mkdirat(dir, part.c_str(), 0755), 0);
        int next = openat(dir, part.c_str(), O_DIRECTORY);
        close(dir);
        dir = next;
        path += "/" + part;
    }
    int file = openat(dir, "default.htm", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(file, "deep\n", 5), 5);
    close(file);
    path_info = path + "/";
    EXPECT_EQ(serve(), "Content-Type: text/html\n\ndeep\n");

    // Past the system's path limit the page cannot be opened.
    std::string part(4096 - 1 - root.size() - path.size() - 1 - 2, 'e');
    ASSERT_EQ(mkdirat(dir, part.c_str(), 0755), 0);
    close(dir);
    path_info = path + "/" + part + "/";
    ASSERT_LT(root.size() + path_info.size(), 4096u);
    EXPECT_EQ(serve(), not_found);
    path_info = path + "/" + part + "/" + std::string(10000, 'f') + ".html";
    EXPECT_EQ(serve(), not_found);
}

TEST_F(GatewayTest, TheAlwaysBarFollowsTheLastByteUnconverted)
{
    script_name = "/cgi-bin/toASCII.exe";
    std::string body = body_of("<!--BARDEF ALWAYS SEP=\xe8-->\nend\xe8");
    EXPECT_EQ(body, "<!--BARDEF ALWAYS SEP=c-->\nendc" + std::string(
        "<HR><EM><A HREF=") + std::string(home_page_url) + ">Tessaline</A></EM> - <B>volba "
        "k&oacute;dov&aacute;n&iacute;:</B> <BR>\n"
        "<A HREF=/cgi-bin/toASCII.exe/page.html>ASCII</A> \xe8 \n"
        "<A HREF=/cgi-bin/to88591.exe/page.html>ISO-8859-1</A> \xe8 \n"
        "<A HREF=/cgi-bin/to88592.exe/page.html>ISO-8859-2</A> \xe8 \n"
        "<A HREF=/cgi-bin/toCP1250.exe/page.html>MS Win</A> \xe8 \n"
        "<A HREF=/cgi-bin/toKEYBCS2.exe/page.html>Kam</A> \xe8 \n"
        "<A HREF=/cgi-bin/toCP852.exe/page.html>PC Latin2</A> \xe8 \n"
        "<A HREF=/cgi-bin/toKOI8CS.exe/page.html>KOI8-CS</A> \xe8 \n"
        "<A HREF=/cgi-bin/toMAC.exe/page.html>Mac</A>  \n"
        "<HR>");
}

// What the served body must be: the document cut into pieces by the rule and
// each piece handed to write_marked_piece, then the closing bar, for the
// request of the exchange served last, its gateway reset for a new document.
std::string piece_by_piece(Exchange &served, std::string_view document)
{
    TestExchange t;
    Exchange &x = t.x;
    x.request = served.request;
    x.settings = served.settings;
    EXPECT_TRUE(set_up_gateway(x));
    while (!document.empty()) {
        std::size_t length = std::min(document.size(), max_piece_bytes);
        if (std::size_t lf = document.find('\n'); lf != std::string_view::npos)
            length = std::min(length, lf + 1);
        write_marked_piece(x, document.substr(0, length));
        document.remove_prefix(length);
    }
    if (x.bar.always) {
        std::string bar;
        build_bar(x, bar, std::nullopt);
        output_write(x.out, bar);
    }
    output_flush(x.out);
    return t.response;
}

// Pieces without a directive or placeholder are converted in long runs. A
// marker just before, on and after the edge of a 64 KiB read, in lines short
// and long, is found as in a piece-by-piece reading.
TEST_F(GatewayTest, MarkersAroundTheEdgeOfAReadAreFoundAsPieceByPiece)
{
    const std::string markers[] = {"<!--NOCODE-->", "__CHARSET__", "<!--BAR-->", "<!--MYCHARSET=88592-->"};
    for (const std::string &marker : markers) {
        for (std::size_t line : {100, 2000}) {
            for (std::size_t offset = 65536 - 540; offset < 65536 + 30; offset += 7) {
                std::string filler(line - 1, '\xe8');
                filler += '\n';
                std::string document;
                while (document.size() + filler.size() < offset)
                    document += filler;
                document += std::string(offset - document.size(), 'x') + marker + filler + filler;
                std::string served = body_of(document);
                ASSERT_EQ(served, piece_by_piece(exchange->x, document)) << marker << " " << line << " " << offset;
            }
        }
    }
}

// A piece that holds a marker near the end of a read is completed from the
// next read, so the pieces after it in a long line keep their places: each
// NOCODE that follows straddles a cut and switches nothing off.
TEST_F(GatewayTest, APieceWithAMarkerAtTheEndOfAReadKeepsTheCutsAfterIt)
{
    for (std::size_t offset = 65536 - 520; offset < 65536 + 20; offset += 13) {
        std::string document(200000, 'x');
        document.replace(offset, 11, "<!--CODE-->");
        for (std::size_t cut = (offset / 511 + 2) * 511; cut < 80000; cut += 511)
            document.replace(cut - 6, 13, "<!--NOCODE-->");
        document += "\x8a\n";
        std::string served = body_of(document);
        ASSERT_EQ(served.substr(served.size() - 2), "\xa9\n") << offset;
        ASSERT_EQ(served, piece_by_piece(exchange->x, document)) << offset;
    }
}

// Documents made of runs of letters, line feeds, the bytes that begin markers
// and whole or broken directives and placeholders, at random places; some of
// them one long line.
TEST_F(GatewayTest, RandomDocumentsAreServedAsPieceByPiece)
{
    const std::string parts[] = {"x", "\xe8", "\x8a", "<", "!", "-", "_", "<!", "<!-", "__CHARSET_",
                                 "<!--NOCODE-->", "<!--CODE-->", "__CHARSET__", "<!--MYCHARSET=88592-->",
                                 "<!--MYCHARSET=CP1250-->", "<!--BAR-->", "<!--BAR ALWAYS-->", "<!-- -->"};
    std::uint32_t seed = 1250;
    auto next = [&seed](std::uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    for (int round = 0; round < 20; ++round) {
        std::string document;
        std::size_t size = 1 + next(300 * 1024);
        while (document.size() < size) {
            std::uint32_t kind = next(100);
            if (kind < 60)
                document += std::string(1 + next(kind < 30 ? 200 : 1500), kind % 2 ? 'x' : '\xe8');
            else if (kind < 75)
                document += round % 4 ? '\n' : 'x';  // every fourth document is one long line
            else
                document += parts[next(std::size(parts))];
        }
        std::string served = body_of(document);  // first: its request is the one cut by hand
        ASSERT_EQ(served, piece_by_piece(exchange->x, document)) << "round " << round;
    }
}

}  // namespace

namespace {

// The reader has gone: once a write fails, the rest of the document is
// neither read nor converted, so a directive near its end is never reached.
TEST_F(GatewayTest, AFailedWriteStopsTheDocument)
{
    std::string document;
    while (document.size() < 1024 * 1024)
        document += "P\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2\n";
    for (bool fails : {false, true}) {
        put("/page.html", document + "<!--MYCHARSET=88592-->\n");
        std::string translated = root + "/page.html";
        TestExchange t;
        Exchange &x = t.x;
        for (const RequestEnvText &text : request_env_texts)
            x.request.*text.field = "";
        x.request.script_name = script_name;
        x.request.path_info = "/page.html";
        x.request.path_translated = translated;
        x.request.request_method = "GET";
        std::size_t written = 0;
        output_to(x.out, t.output.bytes,
                  fails ? +[](void *, const char *, std::size_t) { return false; }
                        : +[](void *count, const char *, std::size_t n) {
                              *static_cast<std::size_t *>(count) += n;
                              return true;
                          },
                  &written);
        gateway_main(x, program);
        output_flush(x.out);
        EXPECT_EQ(x.out.failed, fails);
        EXPECT_EQ(x.gateway.source_encoding, fails ? EncodingId::cp1250 : EncodingId::iso8859_2) << fails;
    }
}

// A plain file's size is known once it is open: when that many bytes have
// come, the end is not asked for with one more read. A helper sees the
// document waiting in a read after its bytes and answers it with more, so a
// read too many shows in the output instead of hanging the test; without a
// size the document is read to its end.
TEST_F(GatewayTest, NoReadFollowsTheBytesADocumentHeldWhenOpened)
{
    if (!threads_are_shown())
        GTEST_SKIP() << "no /proc to see where a thread waits";
    TestExchange t;
    Exchange &x = t.x;
    for (const RequestEnvText &text : request_env_texts)
        x.request.*text.field = "";
    x.request.script_name = script_name;
    ASSERT_TRUE(set_up_gateway(x));
    const pid_t sender = gettid();
    for (std::int64_t size : {0, 10, 4}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], "P\xf8\xedli\x9a\n", 7), 7);
        std::atomic<bool> finished = false;
        std::thread helper([&] {
            bool waits = size > 0 && wait_until([&] { return waiting_call(sender) == SYS_read; }, finished);
            if (waits) {
                EXPECT_EQ(write(ends[1], "more\n", 5), 5);
            }
            close(ends[1]);  // the end for the document read to it
        });
        std::string out;
        output_to_memory(x.out, t.output.bytes, out);
        send_document(x, ends[0], size);
        finished = true;
        output_flush(x.out);
        helper.join();
        close(ends[0]);
        EXPECT_EQ(out, size == 10 ? "P\xf8\xedli\xb9\nmore\n" : "P\xf8\xedli\xb9\n") << size;
    }
}

}  // namespace
