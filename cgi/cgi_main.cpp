#include "cgi/cgi.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "gateway/document.h"
#include "gateway/exchange.h"

extern char **environ;

// A reader that has gone away makes a write fail with EPIPE, and the output
// then drops the rest of the response, instead of SIGPIPE ending the process.
// A handler rather than SIG_IGN: a program started from here gets the
// default action back.
static void ignore_broken_pipe(int) {}

// The one request's buffers: the program's own, as it serves one request.
static OutputBuffer output;
static ReadBlock documents;

// The settings the environment gave values they refuse, each logged once the
// request is known.
struct RefusedSettings {
    std::array<const SettingRow *, setting_count> rows;
    std::array<std::string_view, setting_count>   values;
    std::size_t                                   count;
};

static void keep_refused(void *target, const SettingRow &row, std::string_view value)
{
    auto &refused = *static_cast<RefusedSettings *>(target);
    refused.rows[refused.count] = &row;
    refused.values[refused.count++] = value;
}

int cgi_main(int argc, char **argv)
{
    struct sigaction broken_pipe{};
    broken_pipe.sa_handler = ignore_broken_pipe;
    sigaction(SIGPIPE, &broken_pipe, nullptr);

    CgiRequest request{};
    read_request_env(request.env, environ);
    Exchange x;
    read_server_env(x.server, environ);
    // The server's environment is its configuration: every setting counts,
    // and one it gives a wrong value keeps its default.
    RefusedSettings refused{};
    read_settings(x.settings, environ, SettingReach::server, keep_refused, &refused);
    // A body over the limit is left unread, and the gateway answers it.
    const BodyInput input{nullptr, nullptr, STDIN_FILENO};
    int form = form_too_large(request.env, x.settings.max_body) ? 0
                                                                : decode_request_form(request, input, x.settings.max_body);
    if (form != 0) {
        release_request(request);
        return -1;  // nothing written: the web server reports the failure
    }
    x.request = request.env;
    output_to_fd(x.out, output.bytes, STDOUT_FILENO);
    // Standard error is the server's error log; a CGI program's stays empty
    // unless the site asks for the lines.
    x.log = {log_to_stderr, nullptr, false};
    x.read_block = documents.bytes;
    TreeCache trees;
    x.tree_cache = &trees;
    for (std::size_t i = 0; i < refused.count; ++i)
        log_refused_setting(x, *refused.rows[i], refused.values[i]);

    gateway_main(x, argc > 0 && argv[0] ? argv[0] : "");
    output_flush(x.out);
    if (x.out.failed)
        log_failure(x, LogReason::write_failed, x.out.error);
    release_request(request);
    // A reader that has gone away (EPIPE) is the reader's doing; any other
    // failed write (EIO) leaves a page cut short, and the run has failed.
    return x.out.failed && x.out.error != 0 && x.out.error != EPIPE ? 1 : 0;
}
