#include "gateway/answer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "gateway/cache_headers.h"
#include "gateway/chooser.h"
#include "gateway/confinement.h"
#include "gateway/document.h"
#include "gateway/exchange.h"
#include "gateway/link_escape.h"
#include "request/output.h"

inline constexpr std::string_view not_found_page =
    "<H1>Not Found</H1>\n"
    "The requested object does not exist on this server. \n"
    "The link you followed is either outdated, inaccurate, or the server\n"
    "has been instructed not to let you have it.";

inline constexpr std::string_view too_large_page =
    "<H1>Payload Too Large</H1>\n"
    "The form sent is larger than this server accepts.";

void append_html_escaped(std::string &out, std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            if (b < 0x20 || b == 0x7F) {
                char code[3] = {'%', hex[b >> 4], hex[b & 15]};
                out.append(code, 3);
            } else {
                out += c;
            }
        }
    }
}

// Starts an answer of the kind, with nothing open and nothing to send.
static void start_answer(Answer &answer, AnswerKind kind, int status, std::string_view reason,
                         std::string_view media_type)
{
    answer.kind = kind;
    answer.status = status;
    answer.reason = reason;
    answer.media_type = media_type;
    answer.charset = {};
    answer.location.clear();
    answer.page.clear();
    answer.path.clear();
    answer.document = -1;
    answer.regular_file = false;
    answer.size = 0;
    answer.modified = {};
    answer.inode = 0;
    answer.changed = {};
    answer.etag.clear();
}

// The words of the statuses an error document may be shown for.
struct StatusWords {
    int              status;
    std::string_view reason;
};

inline constexpr std::array<StatusWords, 29> error_words{{
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {421, "Misdirected Request"}, {422, "Unprocessable Content"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
}};

static std::string_view error_reason(int status)
{
    for (const StatusWords &words : error_words) {
        if (words.status == status)
            return words.reason;
    }
    return status < 500 ? "Client Error" : "Server Error";
}

// A document shown for the server's own error (an ErrorDocument, an error
// handler, error_page) keeps the error's status, and carries no validators:
// no cache may keep it as the page asked for, nor a reader be told it holds it.
static bool shown_for_an_error(Answer &answer, int error_status)
{
    if (error_status < min_error_status)
        return false;
    answer.status = error_status;
    answer.reason = error_reason(error_status);
    return true;
}

// The page's words stay as they always were; what the request named in them
// is escaped, since a long-lived server is given the name by the request.
static void answer_bad_code_name(Answer &answer, std::string_view program)
{
    start_answer(answer, AnswerKind::bad_code_name, 404, "Not Found", "text/html");
    answer.page = "<HTML><BODY><H3>Tessaline: Bad code name</H3></BODY></HTML>\nBad script name ";
    append_html_escaped(answer.page, program);
    answer.page += " - no valid code name.\n";
}

// Hexadecimal digits, colons (at least two) and the dots of an IPv4 tail.
static bool is_ipv6_address(std::string_view name)
{
    std::size_t colons = 0;
    for (char c : name) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ':' && c != '.')
            return false;
        colons += c == ':';
    }
    return colons >= 2;
}

// A redirect to the server: https when the request came over HTTPS, an IPv6
// server name in brackets; the caller adds the path and the query.
static std::string &start_redirect(Exchange &x)
{
    Answer &answer = x.answer;
    start_answer(answer, AnswerKind::redirect, 301, "Moved permanently", {});
    const LinkEscapes &escapes = header_link_escapes();
    std::string &location = answer.location;
    location = x.server.https ? "https://" : "http://";
    std::string_view name = x.request.server_name;
    bool literal = is_ipv6_address(name);
    if (literal)
        location += '[';
    append_escaped(location, name, escapes);
    if (literal)
        location += ']';
    location += ':';
    append_escaped(location, x.request.server_port, escapes);
    return location;
}

// The server's own address for the file, the path escaped as a path.
static void answer_redirect(Exchange &x)
{
    std::string &location = start_redirect(x);
    const LinkEscapes &escapes = header_link_escapes();
    append_escaped(location, x.gateway.link_path, path_link_escapes(escapes));
    append_escaped(location, x.gateway.query_suffix, escapes);
}

// The same gateway's address for the folder with its final "/", the query
// as it came: the gateway that answers it converts it.
static void answer_folder_redirect(Exchange &x)
{
    std::string &location = start_redirect(x);
    const LinkEscapes &escapes = header_link_escapes();
    const LinkEscapes path_escapes = path_link_escapes(escapes);
    append_escaped(location, x.request.script_name, path_escapes);
    append_escaped(location, x.request.path_info, path_escapes);
    location += '/';
    if (!x.request.query_string.empty()) {
        location += '?';
        append_escaped(location, x.request.query_string, escapes);
    }
}

void answer_not_found(Answer &answer)
{
    close_answer(answer);
    start_answer(answer, AnswerKind::not_found, 404, "Not Found", "text/html");
    answer.page = not_found_page;
}

void answer_not_modified(Answer &answer)
{
    close_answer(answer);
    answer.kind = AnswerKind::not_modified;
    answer.status = 304;
    answer.reason = "Not Modified";
    answer.media_type = {};
    answer.charset = {};
}

// Gives the document answer its ETag, and makes it "Not Modified" (its
// document closed) when the request's conditions say the reader holds it.
static void validate_document(Exchange &x)
{
    std::array<char, etag_bytes> etag;
    make_etag(x, etag);
    x.answer.etag.assign(etag.data(), etag.size());
    if (reader_holds_document(x, x.answer.etag, static_cast<std::int64_t>(std::time(nullptr))))
        answer_not_modified(x.answer);
}

// Makes the answer the document of this type, open as fd (-1 where the
// server reads the file itself), its file's status as given.
static void take_document(Exchange &x, const ExtensionType &type, int fd, const struct stat &status)
{
    Answer &answer = x.answer;
    answer.media_type = type.content_type;
    answer.charset = document_charset(x, type);
    start_markup(x.gateway.markup, document_markup(x, type));
    answer.document = fd;
    answer.regular_file = S_ISREG(status.st_mode);
    answer.size = status.st_size;
    answer.modified = status.st_mtim;
    answer.inode = status.st_ino;
    answer.changed = status.st_ctim;
    if (!shown_for_an_error(answer, x.server.error_status) && x.settings.cache_headers)
        validate_document(x);
}

static void open_document(Exchange &x, const ExtensionType *type, OpenedDocument &opened)
{
    Answer &answer = x.answer;
    if (opened.folder == FolderPage::without_slash) {
        answer_folder_redirect(x);
        return;
    }
    if (opened.folder == FolderPage::without_index) {
        log_failure(x, LogReason::no_index, 0);
        answer_not_found(answer);
        return;
    }
    if (!type) {
        answer_redirect(x);
        return;
    }
    if (opened.fd < 0) {
        opened.fd = open_confined(x.trees, x.tree_cache, answer.path.c_str());
        int error = errno;
        if (opened.fd >= 0 && ::fstat(opened.fd, &opened.status) != 0) {
            error = errno;
            ::close(opened.fd);
            opened.fd = -1;
            log_failure(x, LogReason::cannot_open, error);
        } else if (opened.fd < 0 && logging_wanted(x)) {
            LogReason reason = why_not_opened(x, answer.path.c_str());
            log_failure(x, reason, reason == LogReason::cannot_open ? error : 0);
        }
    }
    if (opened.fd < 0) {
        answer_not_found(answer);
        return;
    }
    take_document(x, *type, opened.fd, opened.status);
}

void decide_document(Exchange &x)
{
    start_answer(x.answer, AnswerKind::document, 200, {}, {});
    OpenedDocument opened;
    const ExtensionType *type = find_document(x, opened);
    open_document(x, type, opened);
}

// For a server that finds the document itself: the redirect of a name of a
// type the gateway does not serve and the refusal of a hidden one are the
// gateway's; anything else (a served type, a folder, a name without a type)
// is the server's to find.
static void decide_server_document(Exchange &x)
{
    start_answer(x.answer, AnswerKind::document, 200, {}, {});
    std::string_view path = x.request.path_info;
    std::string_view name = path.substr(path.rfind('/') + 1);
    if (path.empty() || (!type_of(path) && name.find('.') != std::string_view::npos)) {
        answer_redirect(x);
    } else if (!x.settings.allow_dotfiles && has_dot_segment(path)) {
        log_failure(x, LogReason::hidden_name, 0);
        answer_not_found(x.answer);
    } else if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        // No page is named so, and the server might write such a name into
        // its log as it stands.
        log_failure(x, LogReason::not_found, 0);
        answer_not_found(x.answer);
    }
}

// The gateway's own answers, the same for every front end; documents by decide.
static void decide_with(Exchange &x, std::string_view program, void (*decide)(Exchange &))
{
    Answer &answer = x.answer;
    close_answer(answer);  // a front end that serves request after request may have left one open
    if (form_too_large(x.request, x.settings.max_body)) {
        start_answer(answer, AnswerKind::too_large, 413, "Payload Too Large", "text/html");
        answer.page = too_large_page;
    } else if (names_chooser(x.request.script_name)) {
        // No charset: the page's lines are in different encodings.
        start_answer(answer, AnswerKind::chooser, 200, {}, "text/html");
        build_chooser(answer.page, {x.request.script_name, x.request.path_info, x.request.query_string});
    } else if (!set_up_gateway(x)) {
        answer_bad_code_name(answer, program);
    } else {
        decide(x);
    }
}

void decide_answer(Exchange &x, std::string_view program)
{
    decide_with(x, program, decide_document);
}

void decide_server_answer(Exchange &x, std::string_view program)
{
    decide_with(x, program, decide_server_document);
}

bool take_served_document(Exchange &x, std::string_view path, const struct stat &status)
{
    const ExtensionType *type = type_of(path);
    if (!type) {
        answer_redirect(x);
        return false;
    }
    x.answer.path.assign(path);
    take_document(x, *type, -1, status);
    return true;
}

void gateway_main(Exchange &x, std::string_view program)
{
    decide_answer(x, program);
    write_cgi_head(x);
    send_answer_body(x);
    close_answer(x.answer);
}

void decide_served_answer(Exchange &x, std::string_view program)
{
    decide_answer(x, program);
    if (x.answer.kind == AnswerKind::document && !x.answer.regular_file) {
        log_failure(x, LogReason::not_a_file, 0);
        answer_not_found(x.answer);
    }
}

void write_cgi_head(Exchange &x)
{
    const Answer &answer = x.answer;
    OutputStream &out = x.out;
    if (answer.status != 200) {
        output_write(out, "Status: ");
        output_write(out, std::to_string(answer.status));
        output_write(out, " ");
        output_write(out, answer.reason);
        output_write(out, "\n");
    }
    if (!answer.location.empty()) {
        output_write(out, "Location: ");
        output_write(out, answer.location);
        output_write(out, "\n");
    }
    if (!answer.media_type.empty()) {
        // Documents have always been labelled "Content-Type", the gateway's
        // own pages "Content-type".
        output_write(out, answer.kind == AnswerKind::document ? "Content-Type: " : "Content-type: ");
        output_write(out, answer.media_type);
        if (!answer.charset.empty()) {
            output_write(out, "; charset=");
            output_write(out, answer.charset);
        }
        output_write(out, "\n");
    }
    if (!answer.etag.empty()) {
        HttpDate date;
        if (format_http_date(answer.modified.tv_sec, date)) {
            output_write(out, "Last-Modified: ");
            output_write(out, date.data());
            output_write(out, "\n");
        }
        output_write(out, "ETag: ");
        output_write(out, answer.etag);
        output_write(out, "\n");
    }
    output_write(out, "\n");
}

void send_answer_body(Exchange &x)
{
    const Answer &answer = x.answer;
    if (answer.kind == AnswerKind::document)
        send_document(x, answer.document, answer.regular_file ? answer.size : 0);
    else
        output_write(x.out, answer.page);
}

void close_answer(Answer &answer)
{
    if (answer.document >= 0)
        ::close(answer.document);
    answer.document = -1;
}
