// The answers for a server that finds documents by its own rules: what the
// gateway still decides before the server looks, and the file it found.
#include "gateway/answer.h"

#include <string>

#include <gtest/gtest.h>

#include "gateway/gateway_fixture.h"

namespace {

struct AskedCase {
    std::string script_name;
    std::string path_info;
    AnswerKind  kind;
    int         status;
    std::string location;  // a redirect's; empty for the others
};

void PrintTo(const AskedCase &c, std::ostream *os) { *os << c.script_name << c.path_info; }

class ServerAnswer : public ::testing::TestWithParam<AskedCase> {};

void ask(TestExchange &t, std::string_view script_name, std::string_view path_info)
{
    t.x.request.request_method = "GET";
    t.x.request.server_name = "www.example.cz";
    t.x.request.server_port = "80";
    t.x.request.script_name = script_name;
    t.x.request.path_info = path_info;
    decide_server_answer(t.x, "to88592.exe");
}

// A document answer opens nothing: the server finds the file. The gateway's
// own pages, an unserved type and a refused name are answered as ever.
TEST_P(ServerAnswer, LeavesTheServerWhatItFindsAndAnswersTheRest)
{
    TestExchange t;
    ask(t, GetParam().script_name, GetParam().path_info);
    const Answer &answer = t.x.answer;
    EXPECT_EQ(answer.kind, GetParam().kind);
    EXPECT_EQ(answer.status, GetParam().status);
    EXPECT_EQ(answer.location, GetParam().location);
    if (answer.kind == AnswerKind::document) {
        EXPECT_EQ(answer.document, -1);
        EXPECT_TRUE(answer.path.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerAnswer, ::testing::Values(
    AskedCase{"/cgi-bin/to88592.exe", "/index.html", AnswerKind::document, 200, ""},
    AskedCase{"/cgi-bin/to88592.exe", "/obec/urad/", AnswerKind::document, 200, ""},
    AskedCase{"/cgi-bin/to88592.exe", "/obec/urad", AnswerKind::document, 200, ""},
    AskedCase{"/cgi-bin/to88592.exe", "/chybi.html", AnswerKind::document, 200, ""},
    AskedCase{"/cgi-bin/to88592.exe", "/obrazky/vlajka.gif", AnswerKind::redirect, 301,
              "http://www.example.cz:80/obrazky/vlajka.gif"},
    AskedCase{"/cgi-bin/to88592.exe", "", AnswerKind::redirect, 301, "http://www.example.cz:80"},
    AskedCase{"/cgi-bin/to88592.exe", "/.skryte/stranka.html", AnswerKind::not_found, 404, ""},
    AskedCase{"/cgi-bin/to88592.exe", "/a/../stranka.html", AnswerKind::not_found, 404, ""},
    AskedCase{"/cgi-bin/to88592.exe", "/a\nb.html", AnswerKind::not_found, 404, ""},
    AskedCase{"/cgi-bin/to88592.exe", "/a\x7f" "b.html", AnswerKind::not_found, 404, ""},
    AskedCase{"/cgi-bin/toxyz.exe", "/index.html", AnswerKind::bad_code_name, 404, ""},
    AskedCase{"/cgi-bin/towhichcode.exe", "/index.html", AnswerKind::chooser, 200, ""}));

TEST(ServerAnswer, ADotFolderIsTheServersWhereTheSettingAllowsIt)
{
    TestExchange t;
    t.x.settings.allow_dotfiles = true;
    ask(t, "/cgi-bin/to88592.exe", "/.skryte/stranka.html");
    EXPECT_EQ(t.x.answer.kind, AnswerKind::document);
}

// The file the server found becomes the document by its own name and status:
// its type, its dates for the validators; nothing is opened.
TEST(ServerAnswer, TheFileFoundIsTheDocumentByItsNameAndStatus)
{
    TestExchange t;
    t.x.settings.cache_headers = true;
    ask(t, "/cgi-bin/to88592.exe", "/obec/urad/");
    struct stat status{};
    status.st_mode = S_IFREG | 0644;
    status.st_size = 1234;
    status.st_mtim = {1700000000, 0};
    status.st_ino = 42;
    ASSERT_TRUE(take_served_document(t.x, "/srv/www/obec/urad/index.txt", status));
    const Answer &answer = t.x.answer;
    EXPECT_EQ(answer.kind, AnswerKind::document);
    EXPECT_EQ(answer.media_type, "text/plain");
    EXPECT_EQ(answer.path, "/srv/www/obec/urad/index.txt");
    EXPECT_EQ(answer.document, -1);
    EXPECT_EQ(answer.size, 1234);
    EXPECT_EQ(answer.modified.tv_sec, 1700000000);
    EXPECT_FALSE(answer.etag.empty());
}

// A folder's index file of a type the gateway does not serve is the server's
// to send: the redirect to its own address for the path asked for.
TEST(ServerAnswer, AFileFoundOfATypeNotServedIsTheRedirect)
{
    TestExchange t;
    ask(t, "/cgi-bin/to88592.exe", "/obec/");
    struct stat status{};
    status.st_mode = S_IFREG | 0644;
    EXPECT_FALSE(take_served_document(t.x, "/srv/www/obec/index.php", status));
    EXPECT_EQ(t.x.answer.kind, AnswerKind::redirect);
    EXPECT_EQ(t.x.answer.location, "http://www.example.cz:80/obec/");
}

}  // namespace
