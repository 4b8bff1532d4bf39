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

void find_variables(VariableList list, std::span<const std::string_view> names,
                    std::span<const std::uint8_t> by_bucket, std::span<const std::uint8_t> first,
                    std::span<const char *> values)
{
    std::fill(values.begin(), values.end(), nullptr);
    if (!list)
        return;
    for (; *list; ++list) {
        const char *entry = *list;
        if (entry[0] == '\0')
            continue;  // the second byte is read only behind a first
        std::size_t bucket = variable_bucket(entry[0], entry[1]);
        for (std::size_t k = first[bucket]; k < first[bucket + 1]; ++k) {
            std::size_t i = by_bucket[k];
            std::string_view name = names[i];
            std::size_t at = 0;  // the entry's zero byte differs from every byte of a name
            while (at < name.size() && entry[at] == name[at])
                ++at;
            if (at == name.size() && entry[at] == '=' && !values[i]) {
                values[i] = entry + at + 1;
                break;
            }
        }
    }
}

static std::string_view text_of(const char *value)
{
    return value ? std::string_view(value) : std::string_view("");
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

// The request's variables in the order of request_env_texts, then CONTENT_LENGTH.
static constexpr auto request_variables = [] {
    std::array<std::string_view, request_env_texts.size() + 1> names{};
    for (std::size_t i = 0; i < request_env_texts.size(); ++i)
        names[i] = request_env_texts[i].name;
    names.back() = "CONTENT_LENGTH";
    return variable_names(names);
}();
static_assert(holds_every_name(request_variables));

void read_request_env(RequestEnv &env, VariableList variables)
{
    std::array<const char *, request_variables.names.size()> values;
    find_variables(variables, request_variables, values);
    for (std::size_t i = 0; i < request_env_texts.size(); ++i)
        env.*request_env_texts[i].field = text_of(values[i]);
    env.content_length = decimal_to_int32(text_of(values.back()));
}

enum ServerVariable : std::uint8_t {
    document_root, script_filename, https, request_scheme, redirect_status, if_none_match, if_modified_since,
};
static constexpr auto server_variables = variable_names<7>({{
    "DOCUMENT_ROOT", "SCRIPT_FILENAME", "HTTPS", "REQUEST_SCHEME", "REDIRECT_STATUS", "HTTP_IF_NONE_MATCH",
    "HTTP_IF_MODIFIED_SINCE",
}});
static_assert(holds_every_name(server_variables));

void read_server_env(ServerEnv &server, VariableList variables)
{
    std::array<const char *, server_variables.names.size()> values;
    find_variables(variables, server_variables, values);
    server.document_root = text_of(values[document_root]);
    server.script_filename = text_of(values[script_filename]);
    server.https = setting_is_on(text_of(values[https])) || equal_nocase(text_of(values[request_scheme]), "https");
    // Apache and lighttpd name the error an error document is shown for;
    // an internal redirect of a success says 200.
    std::uint64_t status = 0;
    bool error = number_at_most(text_of(values[redirect_status]), max_http_status, status) &&
                 status >= min_error_status;
    server.error_status = error ? static_cast<int>(status) : 0;
    server.if_none_match = text_of(values[if_none_match]);
    server.if_modified_since = text_of(values[if_modified_since]);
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
