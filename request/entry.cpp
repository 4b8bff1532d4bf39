#include "request/request.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>
#include <unistd.h>

#include "gateway/gateway.h"
#include "request/form_data.h"
#include "request/output.h"

RequestEnv request_env{};
bool env_restored = false;
int request_input = 0;

int equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        bool letter = (x >= 'A' && x <= 'Z') || (x >= 'a' && x <= 'z');
        if (letter ? (x | 0x20) != (y | 0x20) : x != y)
            return 0;
    }
    return 1;
}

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

void read_env_text(std::string_view &field, const char *name)
{
    const char *value = std::getenv(name);
    field = value ? std::string_view(value) : std::string_view("");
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
}

int read_form_body()
{
    std::int32_t length = request_env.content_length;
    if (length == 0)
        return 0;
    if (length < 0)
        return 1;
    char *body = new (std::nothrow) char[static_cast<std::size_t>(length)];
    if (!body)
        return 1;
    std::size_t have = 0;
    while (have < static_cast<std::size_t>(length)) {
        ssize_t n = ::read(request_input, body + have, static_cast<std::size_t>(length) - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            delete[] body;
            return 2;
        }
        have += static_cast<std::size_t>(n);
    }
    int result = parse_form_data(body, have);
    delete[] body;
    return result;
}

int decode_query_string()
{
    return parse_form_data(request_env.query_string.data(),
                           static_cast<std::size_t>(request_env.content_length));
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
    release_form_list(form_fields);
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

int request_main(int argc, char **argv)
{
    struct sigaction broken_pipe{};
    broken_pipe.sa_handler = ignore_broken_pipe;
    sigaction(SIGPIPE, &broken_pipe, nullptr);
    init_hex_digit_values();
    read_request_env();
    form_fields = nullptr;
    request_input = STDIN_FILENO;
    output_to_fd(STDOUT_FILENO);
    env_restored = false;

    if (decode_request_form() != 0) {
        release_request();
        return -1;  // nothing written: the web server reports the failure
    }
    int result = gateway_main(argc, argv);
    release_request();
    output_flush();
    return result;
}
