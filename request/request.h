// The CGI request layer: the request's environment, its entry point and the
// release of everything the request holds.
#pragma once

#include <array>
#include <cstddef>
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

// Each thread serves one request at a time, in records of its own.
extern thread_local RequestEnv request_env;

// TESSALINE_LOG: on, off, or unset, which leaves it to the front end.
enum class LogSetting : std::uint8_t { unset, off, on };

// What the web server hands over besides the 19 CGI variables: where the
// documents lie and how the site is set up. Read with them, at the start of
// every request; never part of a capture file.
struct ServerEnv {
    std::string_view document_root;    // DOCUMENT_ROOT; empty: documents are not confined
    std::string_view document_roots;   // TESSALINE_DOCUMENT_ROOTS: further trees, colon-separated
    std::string_view script_filename;  // SCRIPT_FILENAME: the program's path as the server knows it
    bool             https;            // HTTPS=on or REQUEST_SCHEME=https
    bool             charset_label;    // TESSALINE_CHARSET_LABEL=1: documents name their charset
    bool             allow_dotfiles;   // TESSALINE_ALLOW_DOTFILES=1: "." segments may be served
    std::int64_t     max_body;         // TESSALINE_MAX_BODY: the largest form body read, in bytes
    std::string_view home_page_url;    // TESSALINE_HOME_PAGE_URL: the bar's title link; empty: the build's
    std::string_view bar_options;      // TESSALINE_BAR_OPTIONS: option words every page begins with
    LogSetting       log;              // TESSALINE_LOG: whether failures are logged
    bool             cache_headers;    // TESSALINE_CACHE_HEADERS=1: Last-Modified, ETag and 304
    std::string_view if_none_match;    // HTTP_IF_NONE_MATCH: the ETags the reader holds
    std::string_view if_modified_since;  // HTTP_IF_MODIFIED_SINCE: the date of the copy it holds
    std::string_view source_charset;   // TESSALINE_SOURCE_CHARSET: the documents' encoding where a page does not say
    bool             source_declared;  // TESSALINE_SOURCE_DECLARED=1: a page's own declaration decides its encoding
    bool             form_charset;     // TESSALINE_FORM_CHARSET=1: forms post in the source encoding
    bool             keep_links;       // TESSALINE_KEEP_LINKS=1: links to the site's pages stay in the gateway
};

inline constexpr std::int64_t max_body_default = 1024 * 1024;
// The largest TESSALINE_MAX_BODY taken; a larger one gives the default.
inline constexpr std::int64_t largest_max_body = 999'999'999'999'999'999;

extern thread_local ServerEnv server_env;

// When set, the request's variables are looked up in this list of
// "NAME=value" texts (a FastCGI request's parameters) instead of the process
// environment; settings missing there are still taken from the environment.
extern thread_local char **request_params;

// Where a POST body comes from when not from request_input: up to n bytes,
// the count; 0 at the body's end; -1 when it cannot be read.
using InputSource = std::ptrdiff_t (*)(void *source, char *bytes, std::size_t n);
void input_from(InputSource source, void *target);
void input_from_fd(int fd);
// An InputSource reading a body held in memory: the source is a
// std::string_view of what is left, shortened as it is read.
std::ptrdiff_t read_from_memory(void *source, char *bytes, std::size_t n);
std::ptrdiff_t read_request_input(char *bytes, std::size_t n);
// Set when the texts of request_env are owned copies loaded from a capture
// file; release_request then gives them back.
extern thread_local bool env_restored;
// The descriptor a POST body is read from (standard input in a real run).
extern thread_local int request_input;

// The program's entry: takes standard input and output and serves one
// request with serve_request. Returns the exit status: 1 when a write to
// standard output failed other than for a reader gone away.
int request_main(int argc, char **argv);

// Serves one request on the current input and output: capture, form
// decoding, the gateway, release, flush. Returns the gateway's result, or -1
// (nothing written) when the form data failed. Keeps nothing from one call
// to the next.
int serve_request(int argc, char **argv);

// Fills request_env and server_env from the request's variables,
// CONTENT_LENGTH included.
void read_request_env();
void read_env_text(std::string_view &field, const char *name);

// Decodes the form data the request method carries: 0 done, 1 no memory,
// 2 short body, 3 a form body longer than server_env.max_body (not read).
int decode_request_form();
int read_form_body();
int decode_query_string();

// True for a form body longer than server_env.max_body: it is answered
// "Payload Too Large" and never read.
bool form_too_large();

// Releases form_fields and, when restored from a capture, the env texts.
void release_request();

// The C library's decimal conversion into 32 bits: leading white space, an
// optional sign, digits up to the first non-digit, wrapping on overflow.
std::int32_t decimal_to_int32(std::string_view text);
