/*
 * Splits a gateway URL into script and path, and reads a CGI response header back into its parts.
 * Both results are views into the caller's text, which must outlive them. The header parser takes
 * lines off the front of the response until an empty one; what then remains is the body.
 */
#include "nginx/cgi_response.h"

#include "request/request.h"

GatewayUrl split_gateway_url(std::string_view uri)
{
    constexpr std::string_view suffix = ".exe";
    // A hit inside a longer segment is passed over: "/a.exeb/to.exe/x" splits at the second
    // ".exe", giving the path "/x".
    for (std::size_t at = uri.find(suffix); at != std::string_view::npos; at = uri.find(suffix, at + 1)) {
        std::size_t end = at + suffix.size();
        if (end == uri.size() || uri[end] == '/')
            return {uri.substr(0, end), uri.substr(end)};
    }
    return {uri, {}};
}

static std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// "301 Moved permanently": the code and the reason after it.
static bool read_status(std::string_view value, CgiResponse &parsed)
{
    // "301" alone passes with an empty reason, while "3010" is refused.
    if (value.size() < 3 || (value.size() > 3 && value[3] != ' '))
        return false;
    int code = 0;
    for (char digit : value.substr(0, 3)) {
        if (digit < '0' || digit > '9')
            return false;
        code = code * 10 + (digit - '0');
    }
    // "099" has three digits but reads as 99, so it is refused.
    if (code < 100)
        return false;
    parsed.status = code;
    parsed.reason = value.size() > 3 ? trim_blanks(value.substr(4)) : std::string_view();
    return true;
}

bool parse_cgi_response(std::string_view response, CgiResponse &parsed)
{
    // The entries of other are not cleared: only those below lines are valid.
    parsed.status = 200;
    parsed.reason = {};
    parsed.content_type = {};
    parsed.lines = 0;
    parsed.body = {};
    for (;;) {
        std::size_t end = response.find('\n');
        if (end == std::string_view::npos)
            return false;
        std::string_view line = response.substr(0, end);
        response.remove_prefix(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return false;
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim_blanks(line.substr(colon + 1));
        // A repeated Status or Content-Type replaces the earlier one.
        if (equal_nocase(name, "Status")) {
            if (!read_status(value, parsed))
                return false;
        } else if (equal_nocase(name, "Content-Type")) {
            parsed.content_type = value;
        } else {
            // Checked before the write, so a ninth line fails instead of running past the array.
            if (parsed.lines == parsed.other.size())
                return false;
            parsed.other[parsed.lines++] = {name, value};
        }
    }
    parsed.body = response;
    return true;
}
