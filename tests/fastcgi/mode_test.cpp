// How the program decides between CGI and FastCGI: option words count only
// outside CGI, and a listening socket on standard input means FastCGI.
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi_client.h"
#include "fastcgi/fastcgi_server.h"
#include "fastcgi/test_site.h"

namespace {

// Runs the program with argument words and an environment, as a CGI
// server does when the query holds words without "=": its output.
std::string run_with_words(const std::vector<std::string> &words, const CgiEnvironment &env)
{
    std::string program = cgi_bin_dir() + "/to88592.exe";
    std::vector<std::string> args{program};
    args.insert(args.end(), words.begin(), words.end());
    // These pointers lead into the strings held by args, so args must not grow or change once argv
    // is filled.
    std::vector<char *> argv;
    for (std::string &word : args)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    for (const auto &[name, value] : env)
        entries.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // A pending alarm carries over execve, so the limit holds for the program too; when
        // SIGALRM ends it, the pipe closes and the parent's loop stops.
        alarm(10);  // a program that took the words as options would serve forever
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its own write end, or read would never report end of file.
    close(out[1]);
    std::string output;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
        output.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    // Waiting comes after reading, since a child with more output than the pipe holds would block
    // until someone reads it.
    waitpid(pid, nullptr, 0);
    return output;
}

TEST(FastcgiMode, UnderCgiOptionWordsAreQueryWordsAndThePageIsServed)
{
    TestSite site;
    CgiEnvironment env = site.request("to88592.exe", "/index.html", "GET", "--fastcgi+127.0.0.1:9000");
    std::string expected = run_gateway("to88592.exe", env).output;
    // Without this check, two identical error responses would count as a served page.
    ASSERT_NE(expected.find("Content-Type: text/html"), std::string::npos);
    EXPECT_EQ(run_with_words({"--fastcgi", "127.0.0.1:9000"}, env), expected);
    EXPECT_EQ(run_with_words({"--workers", "4"}, env), expected);
}

TEST(FastcgiMode, AListeningSocketOnStandardInputIsServedAsFastcgi)
{
    TestSite site;
    char folder[] = "/tmp/tessaline-stdin-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/s.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is 34 bytes, 27 for the folder and 7 for "/s.sock", so it fits sun_path with its
    // null.
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Listening starts before the fork, so a request sent before the program is ready waits in the
    // queue.
    ASSERT_EQ(listen(listener, 16), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(listener, 0);
        close(listener);
        std::string program = TESSALINE_PROGRAM;
        std::string user_option = "--user", user = unprivileged_account;
        // Run as root, the program gets --user and an account; otherwise the second entry is null
        // and ends the list there.
        char *argv[] = {program.data(), geteuid() == 0 ? user_option.data() : nullptr, user.data(), nullptr};
        char *envp[] = {nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    // The child now holds the only listener, so connecting fails once it is gone.
    close(listener);
    for (const char *gateway : {"toKOI8CS.exe", "toASCII.exe"}) {
        CgiEnvironment env = site.request(gateway, "/latin2.html");
        FastcgiReply reply = fastcgi_request(path, env);
        EXPECT_TRUE(reply.ended);
        EXPECT_EQ(reply.output, run_gateway(gateway, env).output);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // WIFEXITED is false if SIGTERM itself killed the program, so this asks for an orderly end
    // with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The socket goes first because rmdir removes only an empty folder.
    unlink(path.c_str());
    rmdir(folder);
}

}  // namespace
