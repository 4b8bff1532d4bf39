// What the gateway logs: one line for a document it could not serve (refused,
// missing, unopenable, unreadable), nothing for any other answer.
#include "gateway/gateway.h"

#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "gateway/gateway_fixture.h"
#include "request/log.h"

namespace {

std::vector<std::string> lines;

void collect(void *, LogReason, std::string_view line)
{
    lines.emplace_back(line);
}

class FailureLog : public GatewayTest {
protected:
    void SetUp() override
    {
        GatewayTest::SetUp();
        lines.clear();
        log = {collect, nullptr, true};
    }

    // The lines logged while serving path_info.
    std::vector<std::string> logged_for(const std::string &path)
    {
        lines.clear();
        path_info = path;
        serve();
        return lines;
    }
};

std::vector<std::string> one(const std::string &line)
{
    return {line};
}

TEST_F(FailureLog, AMissingDocumentIsOneLine)
{
    EXPECT_EQ(logged_for("/chybi.html"), one("tessaline: \"to88592.exe\" \"/chybi.html\": not found"));
}

// A folder with none of its index files says so: the reader sees "Not Found"
// as for a missing page, the log tells where to look.
TEST_F(FailureLog, AFolderWithoutAnIndexFileSaysSo)
{
    make_folder("/prazdna");
    const std::string line = "tessaline: \"to88592.exe\" \"/prazdna/\": not found: the folder holds none of its index files";
    EXPECT_EQ(logged_for("/prazdna/"), one(line));
    index = "default.htm index.html index.htm";
    EXPECT_EQ(logged_for("/prazdna/"), one(line));
    put("/prazdna/index.htm", "x\n");
    EXPECT_EQ(logged_for("/prazdna/"), std::vector<std::string>{});
    // Named without its "/", it is redirected, unlogged.
    EXPECT_EQ(logged_for("/prazdna"), std::vector<std::string>{});
}

TEST_F(FailureLog, ARefusedPathSaysWhyThoughTheReaderSeesNotFound)
{
    put("/site/a.html", "ok\n");
    put("/site/.git/a.html", "ok\n");
    put("/outside/a.html", "ok\n");
    std::filesystem::create_directory_symlink(root + "/outside", root + "/site/ven");
    document_root = root + "/site";
    path_translated = root + "/site/ven/a.html";
    EXPECT_EQ(logged_for("/ven/a.html"),
              one("tessaline: \"to88592.exe\" \"/ven/a.html\": refused: outside the document trees"));
    path_translated = root + "/site/.git/a.html";
    EXPECT_EQ(logged_for("/.git/a.html"),
              one("tessaline: \"to88592.exe\" \"/.git/a.html\": refused: a name beginning with \".\""));
    allow_dotfiles = true;
    EXPECT_EQ(logged_for("/.git/a.html"), std::vector<std::string>{});
    path_translated = root + "/site/nic.html";
    EXPECT_EQ(logged_for("/nic.html"), one("tessaline: \"to88592.exe\" \"/nic.html\": not found"));
}

// A socket can be looked at but never opened: the reason and the system's words.
TEST_F(FailureLog, ADocumentThatCannotBeOpenedGivesTheSystemsReason)
{
    std::string path = root + "/socket.html";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(logged_for("/socket.html"),
              one("tessaline: \"to88592.exe\" \"/socket.html\": cannot open: No such device or address"));
    ::close(fd);
}

// /proc/self/mem opens, and its first page cannot be read.
TEST_F(FailureLog, AFailedReadEndsTheDocumentWithALine)
{
    std::filesystem::create_symlink("/proc/self/mem", root + "/mem.html");
    path_info = "/mem.html";
    lines.clear();
    EXPECT_EQ(serve(), "Content-Type: text/html\n\n");
    EXPECT_EQ(lines, one("tessaline: \"to88592.exe\" \"/mem.html\": read failed: Input/output error"));
}

TEST_F(FailureLog, EveryOtherAnswerLogsNothing)
{
    put("/a.html", "<!--BAR-->\n");
    put("/b.gif", "GIF89a");
    EXPECT_EQ(logged_for("/a.html"), std::vector<std::string>{});
    EXPECT_EQ(logged_for("/b.gif"), std::vector<std::string>{});
    script_name = "/cgi-bin/toxyz.exe";
    EXPECT_EQ(logged_for("/chybi.html"), std::vector<std::string>{});
    script_name = "/cgi-bin/towhichcode.exe";
    EXPECT_EQ(logged_for("/chybi.html"), std::vector<std::string>{});
}

TEST_F(FailureLog, AFrontEndThatDoesNotLogByDefaultLogsNothing)
{
    log = {collect, nullptr, false};
    EXPECT_EQ(logged_for("/chybi.html"), std::vector<std::string>{});
}

}  // namespace
