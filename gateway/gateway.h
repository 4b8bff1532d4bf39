// The gateway's entry: the target encoding from the script name, the query
// carried into links, and the state one request's gateway works in.
#pragma once

#include <string>
#include <string_view>

#include "encodings/registry.h"
#include "encodings/utf8.h"
#include "gateway/markup.h"

struct Exchange;
struct Settings;

// The gateway's state for one request, set up by set_up_gateway.
struct GatewayState {
    std::string_view script_path;      // SCRIPT_NAME as received
    std::string_view script_code;      // the code name as the script name spells it
    EncodingId       source_encoding;  // the document's encoding; MYCHARSET changes it
    EncodingId       target_encoding;  // the reader's encoding
    std::string      query_suffix;     // "?" and the converted query, or empty
    std::string_view link_path;        // PATH_INFO, carried into links and redirects
    bool             convert_enabled;  // off between NOCODE and CODE
    Utf8Carry        utf8_carry;       // a UTF-8 character a piece's end has cut
    MarkupState      markup;           // the edits of the page's own markup
};

// Answers the request as a CGI program does: the answer, its header lines
// and its body, written to the exchange's output. program names the gateway
// on the bad-code-name page: argv[0] under CGI, the script name where a
// long-lived server is asked for it.
void gateway_main(Exchange &x, std::string_view program);
// The code name in a script name's last component, after a leading "to"
// and before the first ".exe".
std::string_view script_code_of(std::string_view script_name);
// Sets up the gateway state for the request from its script name and query:
// false when the name selects no encoding.
bool set_up_gateway(Exchange &x);
// The site's source encoding: TESSALINE_SOURCE_CHARSET's, or CP1250.
EncodingId site_source_encoding(const Settings &settings);
