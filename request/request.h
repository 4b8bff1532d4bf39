// The CGI request layer: the request's environment, its entry point and the
// release of everything the request holds.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The 19 CGI variables of one request. A text is the empty text "" when its
// variable is unset, never absent; every text is followed by a zero byte.
struct RequestEnv {
    std::string_view server_software;
    std::string_view server_name;
    std::string_view gateway_interface;
    std::string_view server_protocol;
    std::string_view server_port;
    std::string_view request_method;
    std::string_view path_info;
    std::string_view path_translated;
    std::string_view script_name;
    std::string_view query_string;
    std::string_view remote_host;
    std::string_view remote_addr;
    std::string_view auth_type;
    std::string_view remote_user;
    std::string_view remote_ident;
    std::string_view content_type;
    std::string_view http_accept;
    std::string_view http_user_agent;
    std::int32_t     content_length;
};

struct RequestEnvText {
    std::string_view RequestEnv::*field;  // the text field
    const char                    *name;  // the CGI variable it is read from
};

// The 18 texts in the order the variables are read and the capture file
// stores them; CONTENT_LENGTH is read between CONTENT_TYPE and HTTP_ACCEPT.
inline constexpr std::array<RequestEnvText, 18> request_env_texts{{
    {&RequestEnv::server_software,   "SERVER_SOFTWARE"},
    {&RequestEnv::server_name,       "SERVER_NAME"},
    {&RequestEnv::gateway_interface, "GATEWAY_INTERFACE"},
    {&RequestEnv::server_protocol,   "SERVER_PROTOCOL"},
    {&RequestEnv::server_port,       "SERVER_PORT"},
    {&RequestEnv::request_method,    "REQUEST_METHOD"},
    {&RequestEnv::path_info,         "PATH_INFO"},
    {&RequestEnv::path_translated,   "PATH_TRANSLATED"},
    {&RequestEnv::script_name,       "SCRIPT_NAME"},
    {&RequestEnv::query_string,      "QUERY_STRING"},
    {&RequestEnv::remote_host,       "REMOTE_HOST"},
    {&RequestEnv::remote_addr,       "REMOTE_ADDR"},
    {&RequestEnv::auth_type,         "AUTH_TYPE"},
    {&RequestEnv::remote_user,       "REMOTE_USER"},
    {&RequestEnv::remote_ident,      "REMOTE_IDENT"},
    {&RequestEnv::content_type,      "CONTENT_TYPE"},
    {&RequestEnv::http_accept,       "HTTP_ACCEPT"},
    {&RequestEnv::http_user_agent,   "HTTP_USER_AGENT"},
}};

extern RequestEnv request_env;
// Set when the texts of request_env are owned copies loaded from a capture
// file; release_request then gives them back.
extern bool env_restored;
// The descriptor a POST body is read from (standard input in a real run).
extern int request_input;

// Runs one request: capture, form decoding, the gateway, release. Returns the
// exit status: the gateway's result, or -1 when the form data failed.
int request_main(int argc, char **argv);

// Fills request_env from the process environment, CONTENT_LENGTH included.
void read_request_env();
void read_env_text(std::string_view &field, const char *name);

// Decodes the form data the request method carries: 0 done, 1 no memory,
// 2 short body.
int decode_request_form();
int read_form_body();
int decode_query_string();

// Releases form_fields and, when restored from a capture, the env texts.
void release_request();

// 1 when the texts are equal, folding only the ASCII letters.
int equal_nocase(std::string_view a, std::string_view b);

// The C library's decimal conversion into 32 bits: leading white space, an
// optional sign, digits up to the first non-digit, wrapping on overflow.
std::int32_t decimal_to_int32(std::string_view text);
