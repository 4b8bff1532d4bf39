// Whom the FastCGI process trusts: it never serves as root, it gives up root
// for the account it is told after binding, its socket gets the mode asked
// for, and what a peer sends cannot widen what it reads or show its files.
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi_client.h"
#include "fastcgi/fastcgi_server.h"
#include "fastcgi/test_site.h"
#include "support/run_command.h"

namespace {

// The real uid of a process, from /proc.
uid_t uid_of(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:"))
            return static_cast<uid_t>(std::stoul(line.substr(4)));
    }
    return static_cast<uid_t>(-1);
}

TEST(FastcgiTrust, AsRootWithoutAnAccountItRefusesToServe)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ScratchFolder folder;
    CommandResult result = run_command(command_with({"--fastcgi", "unix:" + folder.path + "/s.sock"}));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.errors, "tessaline: will not serve FastCGI as root, which could read every file of the "
                             "machine: give --user NAME (and --group NAME) for the account to serve as\n");
    EXPECT_FALSE(std::ifstream(folder.path + "/s.sock").good()) << "it bound the socket first";
}

TEST(FastcgiTrust, AnAccountThatCannotBeHadIsRefusedBeforeBinding)
{
    ScratchFolder folder;
    std::string socket = "unix:" + folder.path + "/s.sock";
    struct Case {
        std::vector<std::string> words;
        std::string              complaint;
    };
    std::vector<Case> cases;
    if (geteuid() == 0) {
        cases = {{{"--user", "no-such-account-here"}, "tessaline: no such user: no-such-account-here\n"},
                 {{"--user", "nobody", "--group", "no-such-group-here"}, "tessaline: no such group: no-such-group-here\n"},
                 {{"--user", "root"}, "tessaline: --user names root: give an account of its own\n"}};
    } else {
        cases = {{{"--user", "nobody"}, "tessaline: --user needs the program started as root\n"}};
    }
    for (const Case &c : cases) {
        std::vector<std::string> args{"--fastcgi", socket};
        args.insert(args.end(), c.words.begin(), c.words.end());
        CommandResult result = run_command(command_with(args));
        EXPECT_EQ(result.status, 2) << c.complaint;
        EXPECT_EQ(result.errors, c.complaint);
        EXPECT_FALSE(std::ifstream(folder.path + "/s.sock").good()) << c.complaint;
    }
}

struct Mode {
    const char              *name;
    std::vector<std::string> words;  // after --fastcgi unix:SOCKET
    mode_t                   mode;   // the socket's permission bits
};

void PrintTo(const Mode &c, std::ostream *os) { *os << c.name; }

class FastcgiSocket : public ::testing::TestWithParam<Mode> {};

TEST_P(FastcgiSocket, GetsTheModeAskedForAndAsRootBelongsToTheAccount)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start(GetParam().words)) << server.errors();
    struct stat socket_status{};
    ASSERT_EQ(stat(server.socket.c_str(), &socket_status), 0);
    EXPECT_EQ(socket_status.st_mode & 07777, GetParam().mode);
    CgiEnvironment env = site.request("toCP852.exe", "/index.html");
    EXPECT_EQ(fastcgi_request(server.socket, env).output, run_gateway("toCP852.exe", env).output);
    if (geteuid() == 0) {
        const passwd *account = getpwnam(unprivileged_account);
        ASSERT_NE(account, nullptr);
        EXPECT_EQ(socket_status.st_uid, account->pw_uid);
        EXPECT_EQ(socket_status.st_gid, account->pw_gid);
        EXPECT_EQ(uid_of(server.pid), account->pw_uid) << "it still serves as root";
        for (pid_t worker : children_of(server.pid))
            EXPECT_EQ(uid_of(worker), account->pw_uid) << "worker " << worker;
    }
    EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FastcgiSocket,
    ::testing::Values(Mode{"owner_only", {"--socket-mode", "0600"}, 0600},
                      Mode{"owner_and_group", {"--socket-mode", "660", "--workers", "2"}, 0660},
                      Mode{"anyone", {"--socket-mode", "0777"}, 0777}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FastcgiTrust, AsRootTheAccountsSocketIsForItAndItsGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    FastcgiServer server;
    ASSERT_TRUE(server.start()) << server.errors();
    struct stat socket_status{};
    ASSERT_EQ(stat(server.socket.c_str(), &socket_status), 0);
    EXPECT_EQ(socket_status.st_mode & 07777, 0660u);
    EXPECT_EQ(server.stop(), 0);
}

// Through the process: a hostile script name comes out escaped, with the
// script name and no file path, and answered as not found.
TEST(FastcgiTrust, AHostileScriptNameComesOutEscapedAndNotFound)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start()) << server.errors();
    CgiEnvironment env = site.request("toxyz.exe", "/index.html");
    env["SCRIPT_NAME"] = "/cgi-bin/%3Cimg src=x onerror=document.title=1337%3E<img src=x onerror=alert(1)>";
    env["SCRIPT_FILENAME"] = "proxy:fcgi://127.0.0.1:9000" + site.root + "/cgi-bin/x";
    FastcgiReply reply = fastcgi_request(server.socket, env);
    ASSERT_TRUE(reply.ended);
    EXPECT_TRUE(reply.output.starts_with("Status: 404 Not Found\n")) << reply.output;
    EXPECT_NE(reply.output.find("Bad script name /cgi-bin/%3Cimg src=x onerror=document.title=1337%3E&lt;img "
                                "src=x onerror=alert(1)&gt; - no valid code name."),
              std::string::npos)
        << reply.output;
    EXPECT_EQ(reply.output.find("<img"), std::string::npos);
    EXPECT_EQ(reply.output.find("proxy:fcgi"), std::string::npos);
    EXPECT_EQ(reply.output.find(site.root), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

// DOCUMENT_ROOT decides what may be read, so a request must name exactly
// one, and an absolute one: anything else is refused as a request naming
// none is, with its line in the log.
struct RootCase {
    const char              *name;
    std::vector<std::string> roots;  // the DOCUMENT_ROOT entries, in order; "@" stands for the site's root
};

void PrintTo(const RootCase &c, std::ostream *os) { *os << c.name; }

class FastcgiDocumentRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(FastcgiDocumentRoot, AnythingButOneAbsoluteRootIsNotFoundAndLogged)
{
    TestSite site;
    site.put("/.skryte/stranka.html", "<P>skryte</P>\n");
    ScratchFolder outside;
    std::ofstream(outside.path + "/venku.html") << "<P>venku</P>\n";
    FastcgiServer server;
    ASSERT_TRUE(server.start()) << server.errors();
    // A page outside the root, a dot folder, and an ordinary page: each would
    // be served once the confinement is lost.
    for (const std::string &path : {std::string("/venku.html"), std::string("/.skryte/stranka.html"),
                                    std::string("/index.html")}) {
        CgiEnvironment env = site.request("to88592.exe", path);
        if (path == "/venku.html")
            env["PATH_TRANSLATED"] = outside.path + path;
        env.erase("DOCUMENT_ROOT");
        ParamList params(env.begin(), env.end());
        for (const std::string &root : GetParam().roots)
            params.emplace_back("DOCUMENT_ROOT", root == "@" ? site.root : root);
        int fd = server.connect();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_begin_request(fd, false) && send_records(fd, params_records(params)) &&
                    send_body(fd, "", true));
        FastcgiReply reply = read_reply(fd);
        close(fd);
        ASSERT_TRUE(reply.ended) << path;
        EXPECT_TRUE(reply.output.starts_with("Status: 404 Not Found\n")) << path << ": " << reply.output;
        EXPECT_EQ(reply.output.find("venku"), std::string::npos) << path;
        EXPECT_EQ(reply.output.find("skryte"), std::string::npos) << path;
        EXPECT_NE(reply.errors.find("refused: the server names no document root"), std::string::npos)
            << path << ": " << reply.errors;
    }
    // The same requests with the one root are served, or refused by the
    // confinement itself.
    CgiEnvironment env = site.request("to88592.exe", "/index.html");
    EXPECT_TRUE(fastcgi_request(server.socket, env).output.starts_with("Content-Type: text/html"));
    env = site.request("to88592.exe", "/.skryte/stranka.html");
    EXPECT_TRUE(fastcgi_request(server.socket, env).output.starts_with("Status: 404 Not Found\n"));
    EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Roots, FastcgiDocumentRoot,
    ::testing::Values(RootCase{"none", {}}, RootCase{"empty", {""}}, RootCase{"empty_then_real", {"", "@"}},
                      RootCase{"real_then_empty", {"@", ""}}, RootCase{"real_twice", {"@", "@"}},
                      RootCase{"real_then_slash", {"@", "/"}}, RootCase{"relative", {"srv/www"}},
                      RootCase{"dot", {"."}}),
    [](const auto &info) { return std::string(info.param.name); });

// libfcgi's list of the web servers' addresses still holds: a TCP peer
// that is not on it is closed without an answer.
TEST(FastcgiTrust, OnlyAListedWebServerIsServedOverTcp)
{
    TestSite site;
    CgiEnvironment env = site.request("toMAC.exe", "/index.html");
    for (const char *listed : {"127.0.0.2,127.0.0.3", "10.0.0.1,127.0.0.1"}) {
        FastcgiServer server;
        server.environment = {std::string("FCGI_WEB_SERVER_ADDRS=") + listed};
        ASSERT_TRUE(server.start_tcp()) << server.errors();
        bool served = std::string_view(listed).find("127.0.0.1") != std::string_view::npos;
        int fd = server.connect();
        ASSERT_GE(fd, 0);
        // A peer that is not listed may find the connection closed before it has sent it all.
        bool sent = send_begin_request(fd, false) && send_params(fd, env) && send_body(fd, "", true);
        EXPECT_TRUE(sent || !served) << listed;
        FastcgiReply reply = read_reply(fd);
        close(fd);
        EXPECT_EQ(reply.ended, served) << listed;
        EXPECT_EQ(reply.output, served ? run_gateway("toMAC.exe", env).output : "") << listed;
        EXPECT_EQ(server.stop(), 0);
    }
}

}  // namespace
