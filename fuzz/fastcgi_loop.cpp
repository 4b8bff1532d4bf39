// Several requests through the one FastCGI request loop of this process, on
// in-memory streams, each checked against a fresh CGI run of the same request:
// nothing that one request sets up may change the bytes or the status of a
// later one.
//
// Input: requests separated by 0x1D (at most max_requests). Each request:
// four selector bytes (gateway name, method, page, settings), then parts
// separated by 0x1E: QUERY_STRING, the POST body, CONTENT_LENGTH (empty: the
// body's length), and the request's own document, which takes the rest.
//
// The fresh runs come from a process forked before any request was served;
// it forks a child per request, which runs the CGI entry point with exactly
// the request's variables as its environment and the body on standard input.
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fastcgi/fastcgi.h"
#include "cgi/cgi.h"
#include "fuzz/fuzz_input.h"
#include "gateway/settings.h"
#include "request/output.h"
#include "request/request.h"

namespace {

constexpr std::size_t max_requests = 6;
constexpr char request_separator = '\x1d';

const char *const gateways[] = {"toASCII.exe", "to88591.exe", "to88592.exe", "toCP1250.exe",
                                "toKEYBCS2.exe", "toCP852.exe", "toKOI8CS.exe", "toMAC.exe",
                                "towhichcode.exe", "tessaline", "toxyz.exe"};
const char *const methods[] = {"GET", "POST", "HEAD", "get", ""};

// Pages every request may ask for besides its own: each leaves some state on.
struct FixedPage {
    const char *name;
    const char *content;
};
const FixedPage fixed_pages[] = {
    {"bardef.html", "<!--BARDEF ALWAYS SHORT WHICH E NOTITLE NOBACK SEP=||-->\n\x8a\n"},
    {"nocode.html", "<!--NOCODE-->\n\x8a\x9e __CHARSET__\n"},
    {"mycharset.html", "<!--MYCHARSET=88592-->\n\xa9\xb9\n"},
    {"bar.html", "<!--BAR LONG SEP=##-->\n\xe8\n"},
    {"dir/default.htm", "<!--BARDEF ALWAYS-->\n\xe8\n"},
};
// What PATH_INFO names: the request's own document (.html or .txt), a fixed
// page, a folder, a missing page, an image (redirected).
const char *const own_pages[] = {"own.html", "own.txt"};
const char *const other_paths[] = {"dir/", "dir", "missing.html", "flag.gif", ""};

struct Setting {
    const char *name;
    const char *value;
};
const Setting settings[] = {{"TESSALINE_CHARSET_LABEL", "1"}, {"TESSALINE_MAX_BODY", "16"},
                            {"HTTPS", "on"},                  {"TESSALINE_ALLOW_DOTFILES", "1"},
                            {"HTTP_USER_AGENT", "fuzz"}};

std::string work_folder;
int fresh_server = -1;  // the socket to the process that makes fresh runs

void remove_work_folder()
{
    std::filesystem::remove_all(work_folder);
}

void write_file(const std::string &path, std::string_view bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// --- messages between this process and the fresh-run process ---

// libFuzzer's timer interrupts reads and writes that wait: they go on.
bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_all(int fd, char *bytes, std::size_t n)
{
    while (n > 0) {
        ssize_t got = read(fd, bytes, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void put_text(std::string &out, std::string_view text)
{
    auto length = static_cast<std::uint32_t>(text.size());
    out.append(reinterpret_cast<const char *>(&length), sizeof length).append(text);
}

bool get_text(int fd, std::string &text)
{
    std::uint32_t length;
    if (!read_all(fd, reinterpret_cast<char *>(&length), sizeof length))
        return false;
    text.resize(length);
    return read_all(fd, text.data(), length);
}

// A fresh CGI run in a new child of this pristine process.
[[noreturn]] void run_fresh(const std::vector<std::string> &params, const std::string &body, int reply)
{
    clearenv();
    // The loop names the program by the script name, and takes of a
    // request's settings only the label.
    std::string program;
    for (const std::string &entry : params) {
        if (entry.starts_with("TESSALINE_") && !entry.starts_with("TESSALINE_CHARSET_LABEL="))
            continue;
        putenv(const_cast<char *>(entry.c_str()));
        if (entry.starts_with("SCRIPT_NAME="))
            program = entry.substr(12);
    }
    int in = memfd_create("body", 0), out = memfd_create("response", 0);
    FUZZ_CHECK(in >= 0 && out >= 0 && send_all(in, body) && lseek(in, 0, SEEK_SET) == 0);
    dup2(in, 0);
    dup2(out, 1);
    char *argv[] = {program.data(), nullptr};
    int status = cgi_main(1, argv);
    off_t length = lseek(out, 0, SEEK_END);
    std::string response(static_cast<std::size_t>(length), '\0');
    FUZZ_CHECK(pread(out, response.data(), response.size(), 0) == length);
    std::string message(reinterpret_cast<const char *>(&status), sizeof status);
    put_text(message, response);
    FUZZ_CHECK(send_all(reply, message));
    _exit(0);
}

[[noreturn]] void serve_fresh_runs(int fd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
        std::string count_text, body;
        if (!get_text(fd, count_text))
            _exit(0);
        std::vector<std::string> params(std::stoul(count_text));
        for (std::string &entry : params)
            FUZZ_CHECK(get_text(fd, entry));
        FUZZ_CHECK(get_text(fd, body));
        pid_t child = fork();
        FUZZ_CHECK(child >= 0);
        if (child == 0)
            run_fresh(params, body, fd);
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        FUZZ_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

int fresh_response(const std::vector<std::string> &params, const std::string &body, std::string &response)
{
    std::string message;
    put_text(message, std::to_string(params.size()));
    for (const std::string &entry : params)
        put_text(message, entry);
    put_text(message, body);
    FUZZ_CHECK(send_all(fresh_server, message));
    int status;
    FUZZ_CHECK(read_all(fresh_server, reinterpret_cast<char *>(&status), sizeof status));
    FUZZ_CHECK(get_text(fresh_server, response));
    return status;
}

// --- the request loop's side ---

int loop_response(std::vector<std::string> &params, std::string_view body, std::string &response)
{
    std::vector<char *> list;
    for (std::string &entry : params)
        list.push_back(entry.data());
    list.push_back(nullptr);
    return serve_loop_request({list.data(), read_from_memory, &body, append_to_string, &response, nullptr, nullptr});
}

// The variables of one request cut from the input; writes its document.
std::vector<std::string> make_request(std::string_view data, std::string &body)
{
    std::size_t gateway = take_choice(data, std::size(gateways));
    std::size_t method = take_choice(data, std::size(methods));
    std::size_t page = take_choice(data, std::size(own_pages) + std::size(fixed_pages) + std::size(other_paths));
    std::size_t chosen_settings = take_choice(data, 1u << std::size(settings));
    std::vector<std::string_view> parts = split_parts(data, 4);
    body.assign(parts[1]);

    std::string path;
    if (page < std::size(own_pages)) {
        path = own_pages[page];
        write_file(work_folder + "/" + path, parts[3]);
    } else if (page < std::size(own_pages) + std::size(fixed_pages)) {
        path = fixed_pages[page - std::size(own_pages)].name;
    } else {
        path = other_paths[page - std::size(own_pages) - std::size(fixed_pages)];
    }
    std::string script = std::string("/cgi-bin/") + gateways[gateway];
    std::string length = parts[2].empty() ? std::to_string(body.size()) : std::string(up_to_zero(parts[2]));
    std::vector<std::string> params{
        "GATEWAY_INTERFACE=CGI/1.1", "SERVER_NAME=localhost", "SERVER_PORT=80",
        std::string("REQUEST_METHOD=") + methods[method], "SCRIPT_NAME=" + script,
        "SCRIPT_FILENAME=/usr/lib/cgi-bin" + script.substr(8), "PATH_INFO=/" + path,
        "PATH_TRANSLATED=" + work_folder + "/" + path,
        "QUERY_STRING=" + std::string(up_to_zero(parts[0])),
        "CONTENT_TYPE=application/x-www-form-urlencoded", "CONTENT_LENGTH=" + length,
        "DOCUMENT_ROOT=" + work_folder};
    for (std::size_t i = 0; i < std::size(settings); ++i) {
        if (chosen_settings & (1u << i))
            params.push_back(std::string(settings[i].name) + "=" + settings[i].value);
    }
    return params;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char name[] = "/tmp/tessaline-fuzz-loop-XXXXXX";
    FUZZ_CHECK(mkdtemp(name) != nullptr);
    work_folder = name;
    std::atexit(remove_work_folder);
    FUZZ_CHECK(mkdir((work_folder + "/dir").c_str(), 0755) == 0);
    for (const FixedPage &page : fixed_pages)
        write_file(work_folder + "/" + page.name, page.content);
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    pid_t pid = fork();
    FUZZ_CHECK(pid >= 0);
    if (pid == 0) {
        close(pair[0]);
        serve_fresh_runs(pair[1]);
    }
    close(pair[1]);
    fresh_server = pair[0];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    std::string_view data(reinterpret_cast<const char *>(bytes), size);
    for (std::size_t served = 0; served < max_requests && !data.empty(); ++served) {
        std::size_t end = served + 1 < max_requests ? data.find(request_separator) : std::string_view::npos;
        std::string_view one = data.substr(0, end);
        data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);

        std::string body, in_loop, fresh;
        std::vector<std::string> params = make_request(one, body);
        int loop_status = loop_response(params, body, in_loop);
        int fresh_status = fresh_response(params, body, fresh);
        FUZZ_CHECK(loop_status == fresh_status);
        FUZZ_CHECK(in_loop == fresh);
    }
    return 0;
}
