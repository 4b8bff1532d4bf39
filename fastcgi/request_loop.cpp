#include "fastcgi/fastcgi.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <fcgiapp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "fastcgi/status.h"
#include "gateway/answer.h"
#include "gateway/exchange.h"
#include "request/output.h"

// One DOCUMENT_ROOT, and an absolute one: with two, the request layer and
// this check could each read a different one, and a relative root would be
// resolved against wherever the process happens to run.
static bool names_document_root(char **params)
{
    constexpr std::string_view name = "DOCUMENT_ROOT=";
    std::string_view root;
    int named = 0;
    for (; *params; ++params) {
        std::string_view entry(*params);
        if (entry.starts_with(name)) {
            root = entry.substr(name.size());
            ++named;
        }
    }
    return named == 1 && root.starts_with('/');
}

// The process's own settings, read from its environment once: they are the
// same for every request it serves.
static const Settings &process_settings(LoopRoom &room)
{
    if (!room.settings_read) {
        read_settings(room.process_settings, environ, SettingReach::server);
        room.settings_read = true;
    }
    return room.process_settings;
}

// The request's exchange: its variables, the process's settings with those a
// request may give taken from its parameters, its streams and the room's.
static Exchange &start_exchange(LoopRoom &room, const LoopRequest &request)
{
    Exchange &x = room.exchange;
    read_request_env(x.request, request.params);
    read_server_env(x.server, request.params);
    x.settings = process_settings(room);
    read_settings(x.settings, request.params, SettingReach::request);
    output_to(x.out, room.output.bytes, request.output, request.output_target);
    x.log = {request.log, request.log_target, true};
    x.read_block = room.documents.bytes;
    x.tree_cache = &room.trees;
    return x;
}

// Decodes the form the request carries, as a CGI program does, and gives it
// back at once: the gateway reads none of it, but a body that cannot be read
// fails the request.
static int read_form(Exchange &x, const LoopRequest &request)
{
    if (form_too_large(x.request, x.settings.max_body))
        return 0;  // left unread: the gateway answers it
    CgiRequest form{x.request, {}, false};
    int result = decode_request_form(form, {request.input, request.input_target, -1}, x.settings.max_body);
    x.request = form.env;
    release_request(form);
    return result;
}

int serve_loop_request(const LoopRequest &request)
{
    std::unique_ptr<LoopRoom> own;
    if (!request.room)
        own = std::make_unique<LoopRoom>();
    LoopRoom &room = request.room ? *request.room : *own;
    Exchange &x = start_exchange(room, request);
    int result = 0;
    std::string_view script_name = x.request.script_name;
    Outcome outcome = Outcome::status;
    if (asks_for_status(script_name)) {
        // Answered from the counters alone: no file is named or read.
        send_status_page(x.out, x.request.query_string);
    } else if (!names_document_root(request.params)) {
        // Without a root every file the peer names could be served: nothing is.
        log_failure(x, LogReason::no_document_root, 0);
        answer_not_found(x.answer);
        write_cgi_head(x);
        send_answer_body(x);
        outcome = Outcome::refused;
    } else if (read_form(x, request) != 0) {
        result = -1;  // nothing written: the web server reports the failure
        x.out.used = 0;
        outcome = Outcome::failed;
    } else {
        // The gateway names the program by the script name the server was
        // asked for; a file path would show where the gateway lies.
        gateway_main(x, script_name);
        outcome = outcome_of(x.answer.kind);
    }
    output_flush(x.out);
    if (x.out.failed)
        log_failure(x, LogReason::write_failed, x.out.error);
    count_status_request(outcome, script_name);
    // Nothing of the request may reach the next: its texts go with it.
    x.request = {};
    x.server = {};
    x.settings = default_settings;
    x.log = {};
    return result;
}
