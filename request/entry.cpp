#include "request/request.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "gateway/gateway.h"
#include "io/descriptor.h"
#include "text/number.h"
#include "text/text.h"
#include "request/form_data.h"
#include "request/log.h"
#include "request/output.h"

thread_local RequestEnv request_env{};
thread_local ServerEnv server_env{};
thread_local bool env_restored = false;
thread_local int request_input = 0;
thread_local char **request_params = nullptr;

static thread_local InputSource input_source = nullptr;
static thread_local void *input_target = nullptr;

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

// The value of "NAME=value" in a list of such texts, or null.
static const char *find_param(char **params, std::string_view name)
{
    // Compared without measuring each entry first: a list is searched for
    // every variable of every request.
    for (; *params; ++params) {
        if ((*params)[0] == name[0] && std::strncmp(*params, name.data(), name.size()) == 0 &&
            (*params)[name.size()] == '=')
            return *params + name.size() + 1;
    }
    return nullptr;
}

static const char *lookup_variable(const char *name)
{
    return request_params ? find_param(request_params, name) : std::getenv(name);
}

void read_env_text(std::string_view &field, const char *name)
{
    const char *value = lookup_variable(name);
    field = value ? std::string_view(value) : std::string_view("");
}

// A setting may also come from the environment of a long-lived process.
static const char *lookup_setting(const char *name)
{
    const char *value = lookup_variable(name);
    if (!value && request_params)
        value = std::getenv(name);
    return value;
}

static std::string_view read_setting(const char *name)
{
    const char *value = lookup_setting(name);
    return value ? std::string_view(value) : std::string_view();
}

static bool setting_is_on(std::string_view value)
{
    return equal_nocase(value, "1") || equal_nocase(value, "on") || equal_nocase(value, "yes") ||
           equal_nocase(value, "true");
}

// A byte count of decimal digits alone; the default for anything else.
static std::int64_t byte_count(std::string_view value, std::int64_t fallback)
{
    std::uint64_t count = 0;
    return number_at_most(value, largest_max_body, count) ? static_cast<std::int64_t>(count) : fallback;
}

static void read_server_env()
{
    read_env_text(server_env.document_root, "DOCUMENT_ROOT");
    read_env_text(server_env.script_filename, "SCRIPT_FILENAME");
    server_env.document_roots = read_setting("TESSALINE_DOCUMENT_ROOTS");
    std::string_view https, scheme;
    read_env_text(https, "HTTPS");
    read_env_text(scheme, "REQUEST_SCHEME");
    server_env.https = setting_is_on(https) || equal_nocase(scheme, "https");
    server_env.charset_label = setting_is_on(read_setting("TESSALINE_CHARSET_LABEL"));
    server_env.allow_dotfiles = setting_is_on(read_setting("TESSALINE_ALLOW_DOTFILES"));
    server_env.max_body = byte_count(read_setting("TESSALINE_MAX_BODY"), max_body_default);
    server_env.home_page_url = read_setting("TESSALINE_HOME_PAGE_URL");
    server_env.bar_options = read_setting("TESSALINE_BAR_OPTIONS");
    // Unset leaves it to the front end; set, it is on or off as the others are.
    if (const char *log = lookup_setting("TESSALINE_LOG"))
        server_env.log = setting_is_on(log) ? LogSetting::on : LogSetting::off;
    else
        server_env.log = LogSetting::unset;
    server_env.cache_headers = setting_is_on(read_setting("TESSALINE_CACHE_HEADERS"));
    read_env_text(server_env.if_none_match, "HTTP_IF_NONE_MATCH");
    read_env_text(server_env.if_modified_since, "HTTP_IF_MODIFIED_SINCE");
    server_env.source_charset = read_setting("TESSALINE_SOURCE_CHARSET");
    server_env.source_declared = setting_is_on(read_setting("TESSALINE_SOURCE_DECLARED"));
    server_env.form_charset = setting_is_on(read_setting("TESSALINE_FORM_CHARSET"));
    server_env.keep_links = setting_is_on(read_setting("TESSALINE_KEEP_LINKS"));
}

void read_request_env()
{
    for (const RequestEnvText &text : request_env_texts) {
        read_env_text(request_env.*text.field, text.name);
        if (text.field == &RequestEnv::content_type) {
            std::string_view length;
            read_env_text(length, "CONTENT_LENGTH");
            request_env.content_length = decimal_to_int32(length);
        }
    }
    read_server_env();
}

void input_from(InputSource source, void *target)
{
    input_source = source;
    input_target = target;
}

void input_from_fd(int fd)
{
    request_input = fd;
    input_from(nullptr, nullptr);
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
std::ptrdiff_t read_request_input(char *bytes, std::size_t n)
{
    if (input_source)
        return input_source(input_target, bytes, n);
    return read_some(request_input, bytes, n);
}

bool form_too_large()
{
    return equal_nocase(request_env.request_method, "post") &&
           equal_nocase(request_env.content_type, "application/x-www-form-urlencoded") &&
           request_env.content_length > server_env.max_body;
}

int read_form_body()
{
    std::int32_t length = request_env.content_length;
    if (length == 0)
        return 0;
    if (length < 0)
        return 1;
    if (length > server_env.max_body)
        return 3;  // refused before a byte of it is read or reserved
    // Read into a block that the fields keep: their texts are decoded in place.
    char *body = new_form_text(form_fields, static_cast<std::size_t>(length) + 1);
    if (!body)
        return 1;
    std::size_t have = 0;
    while (have < static_cast<std::size_t>(length)) {
        std::ptrdiff_t n = read_request_input(body + have, static_cast<std::size_t>(length) - have);
        if (n <= 0)
            return 2;  // release_request gives the block back
        have += static_cast<std::size_t>(n);
    }
    return parse_form_text(body, have);
}

// The query's own length bounds the parse: a content_length loaded from a
// capture file may claim more bytes than the query holds.
int decode_query_string()
{
    return parse_form_data(request_env.query_string.data(), request_env.query_string.size());
}

int decode_request_form()
{
    if (equal_nocase(request_env.request_method, "post")) {
        if (equal_nocase(request_env.content_type, "application/x-www-form-urlencoded"))
            return read_form_body();
        return 0;  // any other body stays unread
    }
    if (equal_nocase(request_env.request_method, "get")) {
        request_env.content_length = static_cast<std::int32_t>(request_env.query_string.size());
        return decode_query_string();
    }
    return 0;
}

void release_request()
{
    release_form_fields(form_fields);
    if (env_restored) {
        for (const RequestEnvText &text : request_env_texts) {
            std::string_view &field = request_env.*text.field;
            delete[] field.data();  // every restored text is an owned copy, empty ones too
            field = "";
        }
    }
    env_restored = false;
}

// A reader that has gone away makes a write fail with EPIPE, and the output
// then drops the rest of the response, instead of SIGPIPE ending the process.
// A handler rather than SIG_IGN: a program started from here gets the
// default action back.
static void ignore_broken_pipe(int) {}

int serve_request(int argc, char **argv)
{
    release_request();  // whatever an earlier request of this process left
    read_request_env();
    // A body over the limit is left unread, and the gateway answers it.
    int form = form_too_large() ? 0 : decode_request_form();
    if (form != 0) {
        release_request();
        request_output.used = 0;
        return -1;  // nothing written: the web server reports the failure
    }
    int result = gateway_main(argc, argv);
    output_flush();
    if (request_output.failed)
        log_failure(LogReason::write_failed, request_output.error);
    release_request();
    return result;
}

int request_main(int argc, char **argv)
{
    struct sigaction broken_pipe{};
    broken_pipe.sa_handler = ignore_broken_pipe;
    sigaction(SIGPIPE, &broken_pipe, nullptr);
    init_hex_digit_values();
    input_from_fd(STDIN_FILENO);
    output_to_fd(STDOUT_FILENO);
    // Standard error is the server's error log; a CGI program's stays empty
    // unless the site asks for the lines.
    log_to(log_to_stderr, nullptr, false);
    int result = serve_request(argc, argv);
    // A reader that has gone away (EPIPE) is the reader's doing; any other
    // failed write (EIO) leaves a page cut short, and the run has failed.
    if (request_output.failed && request_output.error != 0 && request_output.error != EPIPE)
        return 1;
    return result;
}
