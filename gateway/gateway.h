// The gateway's entry: the target encoding from the script name, the query
// carried into links, and the records one request's gateway works in.
#pragma once

#include <string>
#include <string_view>

#include "encodings/registry.h"
#include "encodings/utf8.h"
#include "gateway/answer.h"
#include "gateway/bar.h"
#include "gateway/markup.h"
#include "request/request.h"

// The run-wide state of the gateway, set up by set_up_gateway.
struct GatewayState {
    std::string_view script_path;      // SCRIPT_NAME as received
    std::string_view script_code;      // the code name as the script name spells it
    EncodingId       source_encoding;  // the document's encoding; MYCHARSET changes it
    EncodingId       target_encoding;  // the reader's encoding
    std::string      query_suffix;     // "?" and the converted query, or empty
    std::string_view link_path;        // PATH_INFO, carried into links and redirects
    int              convert_enabled;  // off between NOCODE and CODE
    Utf8Carry        utf8_carry;       // a UTF-8 character a piece's end has cut
    MarkupState      markup;           // the edits of the page's own markup
};

// Each thread serves one request at a time, in records of its own.
extern thread_local GatewayState gateway;

// Serves the request as a CGI program: its answer, header lines and body;
// always 0. argv[0], or "", names the program on the bad-code-name page.
int gateway_main(int argc, char **argv);
// The kind of the answer this thread's last gateway_main sent: for a
// long-lived server that counts its answers.
AnswerKind last_answer_kind();
// The code name in a script name's last component, after a leading "to"
// and before the first ".exe".
std::string_view script_code_of(std::string_view script_name);
// Sets up the gateway state for the request from its script name and query:
// false when the name selects no encoding.
bool set_up_gateway();
// The site's source encoding: TESSALINE_SOURCE_CHARSET's, read as a
// MYCHARSET name is (CP1250 for an unknown one), or CP1250.
EncodingId site_source_encoding();

// One request's records, for a server that interleaves requests in one
// thread: swap_gateway_run exchanges every one of them with the thread's, so
// that each request's records are in place while the core works on it, and
// between calls the thread's records hold nothing of any request.
struct GatewayRun {
    RequestEnv   request_env;
    ServerEnv    server_env;
    GatewayState gateway;
    BarOptions   bar_options;
};

void swap_gateway_run(GatewayRun &run);
