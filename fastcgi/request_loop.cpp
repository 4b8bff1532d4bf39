#include "fastcgi/fastcgi.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcgiapp.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include "request/form_data.h"

int serve_loop_request(const LoopRequest &request)
{
    request_params = request.params;
    input_from(request.input, request.input_target);
    output_to(request.output, request.output_target);
    // A web server starts a CGI program under the script's file path, and
    // the gateway names the program by it.
    std::string_view script_filename;
    read_env_text(script_filename, "SCRIPT_FILENAME");
    char *program_args[] = {const_cast<char *>(script_filename.data()), nullptr};
    int result = serve_request(1, program_args);
    // The request's streams and parameters end with it.
    request_params = nullptr;
    input_from_fd(-1);
    output_to_fd(-1);
    return result;
}

static std::ptrdiff_t read_fastcgi_body(void *stream, char *bytes, std::size_t n)
{
    auto *in = static_cast<FCGX_Stream *>(stream);
    int got = FCGX_GetStr(bytes, n > INT_MAX ? INT_MAX : static_cast<int>(n), in);
    if (got > 0)
        return got;
    return FCGX_GetError(in) != 0 ? -1 : 0;
}

static bool write_fastcgi_output(void *stream, const char *bytes, std::size_t n)
{
    auto *out = static_cast<FCGX_Stream *>(stream);
    while (n > 0) {
        int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
        if (FCGX_PutStr(bytes, chunk, out) != chunk)
            return false;  // the server or its client has gone
        bytes += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
    return true;
}

// A kept connection carries the next request right after this one's body:
// what the gateway left unread of the body is read to its end, or, past
// this many bytes, the connection is closed after the response instead.
inline constexpr std::size_t max_drained_bytes = 1024 * 1024;

static void finish_body(FCGX_Request &request)
{
    if (!request.keepConnection)
        return;
    static std::array<char, 16 * 1024> scrap;
    std::size_t drained = 0;
    while (drained <= max_drained_bytes) {
        int got = FCGX_GetStr(scrap.data(), static_cast<int>(scrap.size()), request.in);
        if (got <= 0) {
            if (FCGX_GetError(request.in) != 0)
                request.keepConnection = 0;
            return;
        }
        drained += static_cast<std::size_t>(got);
    }
    request.keepConnection = 0;
}

// SIGTERM ends the process at once when it waits for a request, and after
// the response when it is serving one.
static volatile std::sig_atomic_t serving = 0;
static volatile std::sig_atomic_t stopping = 0;

static void stop_after_request(int)
{
    stopping = 1;
    if (!serving)
        _exit(0);
}

// A reader that has gone makes a write fail instead of ending the process.
static void ignore_broken_pipe(int) {}

static void install_loop_signals()
{
    struct sigaction stop{};
    stop.sa_handler = stop_after_request;
    stop.sa_flags = SA_RESTART;  // a signal never cuts a read or write of a request short
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    struct sigaction pipe{};
    pipe.sa_handler = ignore_broken_pipe;
    sigaction(SIGPIPE, &pipe, nullptr);
}

// Accept fails for want of descriptors or memory for a while under load;
// anything else means the socket is unusable.
static bool accept_may_recover(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == EINTR || error == EAGAIN || error == ECONNABORTED;
}

int run_request_loop(int listen_fd)
{
    install_loop_signals();
    init_hex_digit_values();
    if (FCGX_Init() != 0)
        return 1;
    FCGX_Request request;
    if (FCGX_InitRequest(&request, listen_fd, 0) != 0)
        return 1;
    while (!stopping) {
        int accepted = FCGX_Accept_r(&request);
        if (accepted < 0) {
            if (!accept_may_recover(-accepted))
                return 1;
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        serving = 1;
        LoopRequest loop{request.envp, read_fastcgi_body, request.in, write_fastcgi_output, request.out};
        int status = serve_loop_request(loop);
        finish_body(request);
        FCGX_SetExitStatus(status, request.out);
        FCGX_Finish_r(&request);
        serving = 0;
    }
    return 0;
}

int open_fastcgi_socket(std::string_view address)
{
    std::string path(address.starts_with("unix:") ? address.substr(5) : address);
    return FCGX_OpenSocket(path.c_str(), listen_backlog);
}
