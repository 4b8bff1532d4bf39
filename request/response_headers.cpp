/*
 * Writes complete CGI headers to the response stream and runs commands from an escaped copy. Each
 * sender puts the caller's text through one CR and LF filter and then ends the whole header, so a
 * response takes only one of them. The command side measures, allocates once, fills the copy and
 * holds it until the interpreter returns.
 */
#include "request/response_headers.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "request/output.h"

// Writes the text with each CR and LF as a space, keeping the header one line.
static void write_header_text(OutputStream &out, const char *text)
{
    for (;;) {
        // The run stops at a CR, a LF or the final NUL. Each break becomes its own space, so
        // "a\r\nb" goes out with two spaces between the letters.
        std::size_t run = std::strcspn(text, "\r\n");
        output_write(out, std::string_view(text, run));
        if (text[run] == '\0')
            return;
        output_write(out, " ");
        text += run + 1;
    }
}

void send_location_header(OutputStream &out, const char *location)
{
    output_write(out, "Location: ");
    write_header_text(out, location);
    output_write(out, "\n\n");
}

void send_status_header(OutputStream &out, int code, const char *reason)
{
    char digits[16];
    std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, code);
    output_write(out, "Status: ");
    // to_chars writes no final NUL, so the length comes from its end pointer.
    output_write(out, std::string_view(digits, static_cast<std::size_t>(end.ptr - digits)));
    output_write(out, " ");
    write_header_text(out, reason);
    output_write(out, "\n\n");
}

void send_content_type_header(OutputStream &out, const char *content_type)
{
    output_write(out, "Content-type: ");
    write_header_text(out, content_type);
    output_write(out, "\n\n");
}

static bool is_shell_metacharacter(char byte)
{
    return byte != '\0' && std::strchr("&;`'\"|*?~<>^()[]{}$\\#!", byte) != nullptr;
}

// A backslash before a LF would join the two lines into one word; inside
// single quotes the LF stays a plain byte of the argument.
static constexpr std::string_view quoted_line_feed = "'\n'";

std::unique_ptr<char[]> escape_command(const char *command)
{
    // The 1 is for the final NUL, and the widths counted must match what the second loop writes:
    // "a;b" needs 1 + 1 + 2 + 1 = 5 bytes.
    std::size_t size = 1;
    for (const char *p = command; *p; ++p)
        size += *p == '\n' ? quoted_line_feed.size() : is_shell_metacharacter(*p) ? 2 : 1;
    std::unique_ptr<char[]> escaped(new (std::nothrow) char[size]);
    if (!escaped)
        return nullptr;
    char *out = escaped.get();
    for (const char *p = command; *p; ++p) {
        if (*p == '\n') {
            out = std::copy(quoted_line_feed.begin(), quoted_line_feed.end(), out);
            continue;
        }
        if (is_shell_metacharacter(*p))
            *out++ = '\\';
        *out++ = *p;
    }
    *out = '\0';
    return escaped;
}

int run_escaped_command(const char *command)
{
    std::unique_ptr<char[]> escaped = escape_command(command);
    if (!escaped)
        return -1;
    return std::system(escaped.get());
}
