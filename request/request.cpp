#include "request/request.h"

#include <algorithm>
#include <cstring>

#include "io/descriptor.h"
#include "text/number.h"
#include "text/text.h"

std::int32_t decimal_to_int32(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::uint32_t value = 0;  // unsigned, so that overflow wraps instead of being undefined
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    if (negative)
        value = 0u - value;
    return static_cast<std::int32_t>(value);
}

const char *find_variable(VariableList list, std::string_view name)
{
    if (!list)
        return nullptr;
    // Compared without measuring each entry first: a list is searched for
    // every variable of every request.
    for (; *list; ++list) {
        const char *entry = *list;
        if (entry[0] == name[0] && std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=')
            return entry + name.size() + 1;
    }
    return nullptr;
}

std::string_view variable_text(VariableList list, std::string_view name)
{
    const char *value = find_variable(list, name);
    return value ? std::string_view(value) : std::string_view("");
}

bool setting_is_on(std::string_view value)
{
    return equal_nocase(value, "1") || equal_nocase(value, "on") || equal_nocase(value, "yes") ||
           equal_nocase(value, "true");
}

void read_request_env(RequestEnv &env, VariableList variables)
{
    for (const RequestEnvText &text : request_env_texts) {
        env.*text.field = variable_text(variables, text.name);
        if (text.field == &RequestEnv::content_type)
            env.content_length = decimal_to_int32(variable_text(variables, "CONTENT_LENGTH"));
    }
}

void read_server_env(ServerEnv &server, VariableList variables)
{
    server.document_root = variable_text(variables, "DOCUMENT_ROOT");
    server.script_filename = variable_text(variables, "SCRIPT_FILENAME");
    server.https = setting_is_on(variable_text(variables, "HTTPS")) ||
                   equal_nocase(variable_text(variables, "REQUEST_SCHEME"), "https");
    // Apache and lighttpd name the error an error document is shown for;
    // an internal redirect of a success says 200.
    std::uint64_t status = 0;
    bool error = number_at_most(variable_text(variables, "REDIRECT_STATUS"), max_http_status, status) &&
                 status >= min_error_status;
    server.error_status = error ? static_cast<int>(status) : 0;
    server.if_none_match = variable_text(variables, "HTTP_IF_NONE_MATCH");
    server.if_modified_since = variable_text(variables, "HTTP_IF_MODIFIED_SINCE");
}

std::ptrdiff_t read_from_memory(void *source, char *bytes, std::size_t n)
{
    auto *rest = static_cast<std::string_view *>(source);
    std::size_t count = std::min(n, rest->size());
    std::memcpy(bytes, rest->data(), count);
    rest->remove_prefix(count);
    return static_cast<std::ptrdiff_t>(count);
}

// lighttpd hands a program a non-blocking standard input: EAGAIN means the
// body has not arrived yet, never that it has ended.
std::ptrdiff_t read_body(const BodyInput &input, char *bytes, std::size_t n)
{
    if (input.source)
        return input.source(input.target, bytes, n);
    return read_some(input.fd, bytes, n);
}

bool form_too_large(const RequestEnv &env, std::int64_t max_body)
{
    return equal_nocase(env.request_method, "post") &&
           equal_nocase(env.content_type, "application/x-www-form-urlencoded") && env.content_length > max_body;
}

int read_form_body(CgiRequest &request, const BodyInput &input, std::int64_t max_body)
{
    std::int32_t length = request.env.content_length;
    if (length == 0)
        return 0;
    if (length < 0)
        return 1;
    if (length > max_body)
        return 3;  // refused before a byte of it is read or reserved
    // Read into a block that the fields keep: their texts are decoded in place.
    char *body = new_form_text(request.form, static_cast<std::size_t>(length) + 1);
    if (!body)
        return 1;
    std::size_t have = 0;
    while (have < static_cast<std::size_t>(length)) {
        std::ptrdiff_t n = read_body(input, body + have, static_cast<std::size_t>(length) - have);
        if (n <= 0)
            return 2;  // release_request gives the block back
        have += static_cast<std::size_t>(n);
    }
    return parse_form_text(request.form, body, have);
}

// The query's own length bounds the parse: a content_length loaded from a
// capture file may claim more bytes than the query holds.
int decode_query_string(CgiRequest &request)
{
    return parse_form_data(request.form, request.env.query_string.data(), request.env.query_string.size());
}

int decode_request_form(CgiRequest &request, const BodyInput &input, std::int64_t max_body)
{
    RequestEnv &env = request.env;
    if (equal_nocase(env.request_method, "post")) {
        if (equal_nocase(env.content_type, "application/x-www-form-urlencoded"))
            return read_form_body(request, input, max_body);
        return 0;  // any other body stays unread
    }
    if (equal_nocase(env.request_method, "get")) {
        env.content_length = static_cast<std::int32_t>(env.query_string.size());
        return decode_query_string(request);
    }
    return 0;
}

void release_request(CgiRequest &request)
{
    release_form_fields(request.form);
    if (request.env_restored) {
        for (const RequestEnvText &text : request_env_texts) {
            std::string_view &field = request.env.*text.field;
            delete[] field.data();  // every restored text is an owned copy, empty ones too
            field = "";
        }
    }
    request.env_restored = false;
}
