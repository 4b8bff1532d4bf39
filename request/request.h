// The CGI request layer: a request's variables, its form body and the
// release of everything the request holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "request/form_data.h"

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

// What the web server hands over besides the 19 CGI variables, request by
// request; never part of a capture file.
struct ServerEnv {
    std::string_view document_root;      // DOCUMENT_ROOT; empty: documents are not confined
    std::string_view script_filename;    // SCRIPT_FILENAME: the program's path as the server knows it
    bool             https;              // HTTPS=on or REQUEST_SCHEME=https
    int              error_status;       // the error (400 to 999) the server shows this page for
                                         // (REDIRECT_STATUS of an error document); 0 for none
    std::string_view if_none_match;      // HTTP_IF_NONE_MATCH: the ETags the reader holds
    std::string_view if_modified_since;  // HTTP_IF_MODIFIED_SINCE: the date of the copy it holds
};

// The statuses an error document may be shown for.
inline constexpr int min_error_status = 400;
inline constexpr int max_http_status = 999;

// Where a request's variables are looked up: "NAME=value" texts ending with a
// null, as the process's environment and a FastCGI request's parameters are.
using VariableList = char *const *;

// The value of the first "NAME=value" of the list, or null.
const char *find_variable(VariableList list, std::string_view name);

// Names looked up together, in one pass over a list: a server hands over
// dozens of variables, and a request reads dozens of names. Each entry of
// the list is matched only against the names that begin with its first two
// bytes (a bucket of the set, by a key made of those two bytes).
inline constexpr std::size_t variable_buckets = 64;

constexpr std::size_t variable_bucket(char first, char second)
{
    return (static_cast<unsigned char>(first) * 7u + static_cast<unsigned char>(second)) % variable_buckets;
}

template <std::size_t N>
struct VariableNames {
    std::array<std::string_view, N>              names;      // in the caller's order, each at least 2 bytes
    std::array<std::uint8_t, N>                  by_bucket;  // their indexes, bucket by bucket
    std::array<std::uint8_t, variable_buckets + 1> first;    // where each bucket begins in by_bucket
};

template <std::size_t N>
constexpr VariableNames<N> variable_names(const std::array<std::string_view, N> &names)
{
    static_assert(N < 256);
    VariableNames<N> set{names, {}, {}};
    std::size_t at = 0;
    for (std::size_t bucket = 0; bucket < variable_buckets; ++bucket) {
        set.first[bucket] = static_cast<std::uint8_t>(at);
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i].size() >= 2 && variable_bucket(names[i][0], names[i][1]) == bucket)
                set.by_bucket[at++] = static_cast<std::uint8_t>(i);
        }
    }
    set.first[variable_buckets] = static_cast<std::uint8_t>(at);
    return set;
}

// A set holds every name only when each is at least 2 bytes long; checked
// where a set is made.
template <std::size_t N>
constexpr bool holds_every_name(const VariableNames<N> &set)
{
    return set.first.back() == N;
}

// values[i] becomes the value of the first "names[i]=value" entry, or null.
void find_variables(VariableList list, std::span<const std::string_view> names,
                    std::span<const std::uint8_t> by_bucket, std::span<const std::uint8_t> first,
                    std::span<const char *> values);

template <std::size_t N>
void find_variables(VariableList list, const VariableNames<N> &set, std::array<const char *, N> &values)
{
    find_variables(list, set.names, set.by_bucket, set.first, values);
}
// The value as a text: the empty text when the variable is unset.
std::string_view variable_text(VariableList list, std::string_view name);
// True for the words a setting is switched on with: 1, on, yes, true, in any case.
bool setting_is_on(std::string_view value);

// Fills the request's variables from the list, CONTENT_LENGTH included.
void read_request_env(RequestEnv &env, VariableList variables);
// Fills what the server hands over besides them.
void read_server_env(ServerEnv &server, VariableList variables);

// Where a POST body comes from: the descriptor, or else a source of the
// front end's own, which gives up to n bytes and their count, 0 at the
// body's end, -1 when it cannot be read.
using InputSource = std::ptrdiff_t (*)(void *source, char *bytes, std::size_t n);
struct BodyInput {
    InputSource source;  // null: the descriptor is read
    void       *target;  // the source's own
    int         fd;
};
// An InputSource reading a body held in memory: the source is a
// std::string_view of what is left, shortened as it is read.
std::ptrdiff_t read_from_memory(void *source, char *bytes, std::size_t n);
std::ptrdiff_t read_body(const BodyInput &input, char *bytes, std::size_t n);

// One CGI request as the request layer holds it: its variables and the form
// fields decoded from it.
struct CgiRequest {
    RequestEnv env;
    FormFields form;
    bool       env_restored;  // the texts of env are owned copies loaded from a capture file
};

// Decodes the form data the request method carries: 0 done, 1 no memory,
// 2 short body, 3 a form body longer than max_body (not read).
int decode_request_form(CgiRequest &request, const BodyInput &input, std::int64_t max_body);
int read_form_body(CgiRequest &request, const BodyInput &input, std::int64_t max_body);
int decode_query_string(CgiRequest &request);

// True for a form body longer than max_body: it is answered "Payload Too
// Large" and never read.
bool form_too_large(const RequestEnv &env, std::int64_t max_body);

// Releases the form fields and, when restored from a capture, the texts.
void release_request(CgiRequest &request);

// The C library's decimal conversion into 32 bits: leading white space, an
// optional sign, digits up to the first non-digit, wrapping on overflow.
std::int32_t decimal_to_int32(std::string_view text);
