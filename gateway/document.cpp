#include "gateway/document.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "encodings/charset_names.h"
#include "gateway/answer.h"
#include "gateway/confinement.h"
#include "gateway/document_feed.h"
#include "gateway/gateway.h"
#include "io/descriptor.h"
#include "request/log.h"
#include "request/output.h"
#include "request/request.h"
#include "text/text.h"

// The kinds of file the gateway serves itself; every other file is redirected.
inline constexpr std::array<ExtensionType, 4> extension_types{{
    {"cz", "text/html"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
}};

// Documents are read in large blocks and cut into pieces in place.
inline constexpr std::size_t read_block_bytes = 64 * 1024;
static_assert(read_block_bytes > 2 * max_piece_bytes, "a block holds more than two pieces");

// The trees this request's documents may come from, set by resolve_document.
static thread_local DocumentTrees request_trees{};

const ExtensionType *find_extension(std::string_view extension)
{
    for (const ExtensionType &row : extension_types) {
        if (equal_nocase(row.extension, extension))
            return &row;
    }
    return nullptr;
}

std::string_view document_charset(const ExtensionType &type)
{
    if (!type.content_type.starts_with("text/"))
        return {};
    // No browser guesses UTF-8, and the UTF-8 gateway has no unlabelled
    // responses of old to keep: it always says so.
    if (!server_env.charset_label && gateway.target_encoding != EncodingId::utf8)
        return {};
    return charset_name_of(gateway.target_encoding);
}

MarkupModes document_markup(const ExtensionType &type)
{
    MarkupModes modes{};
    modes.html = type.content_type == "text/html";
    modes.declared_source = server_env.source_declared;
    // The page's declaration must not contradict the label; the UTF-8
    // reader's page is always labelled.
    modes.follow_target = server_env.charset_label || gateway.target_encoding == EncodingId::utf8;
    modes.form_charset = server_env.form_charset;
    modes.keep_links = server_env.keep_links;
    return modes;
}

void send_document(int fd, std::int64_t size)
{
    alignas(block_alignment) static thread_local std::array<char, read_block_bytes> block;
    static thread_local DocumentFeed feed;
    start_document(feed);
    std::uint64_t left = size > 0 ? static_cast<std::uint64_t>(size) : UINT64_MAX;
    while (!request_output.failed && left > 0) {
        std::ptrdiff_t n = read_some(fd, block.data(), block.size());
        if (n < 0)
            log_failure(LogReason::read_failed, errno);
        if (n <= 0)
            break;
        left -= std::min(left, static_cast<std::uint64_t>(n));
        feed_document(feed, {block.data(), static_cast<std::size_t>(n)});
    }
    finish_document(feed);
}

int open_request_document(const char *path)
{
    return open_confined(request_trees, path);
}

void forget_request_trees()
{
    for (std::size_t i = 0; i < request_trees.count; ++i)
        request_trees.trees[i].given = {};
    request_trees.count = 0;
}

LogReason why_not_opened(const char *path)
{
    struct stat status;
    if (::stat(path, &status) != 0)
        return LogReason::not_found;
    if (!document_allowed(request_trees, path))
        return !server_env.allow_dotfiles && has_dot_segment(request_env.path_info) ? LogReason::hidden_name
                                                                                  : LogReason::outside_trees;
    return LogReason::cannot_open;
}

static const ExtensionType *type_of(std::string_view path)
{
    std::size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? nullptr : find_extension(path.substr(dot + 1));
}

const ExtensionType *resolve_document(std::string &path, OpenedDocument &opened)
{
    path.assign(request_env.path_translated);
    set_request_trees(request_trees);
    opened.fd = -1;
    // Nearly every request names a file of a served type: it is opened as
    // named, and only a folder, or a name that does not open, is looked up.
    if (const ExtensionType *type = type_of(path)) {
        int fd = open_confined(request_trees, path.c_str());
        if (fd >= 0 && ::fstat(fd, &opened.status) == 0 && !S_ISDIR(opened.status.st_mode)) {
            opened.fd = fd;
            return type;
        }
        if (fd >= 0)
            ::close(fd);
    }
    // A refused folder is no folder, as if nothing were there. Only a folder
    // is looked up in the trees here: a file is when it is opened.
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        document_allowed(request_trees, path.c_str())) {
        if (path.empty() || path.back() != '/')
            path += '/';
        path += "default.htm";
    }
    return type_of(path);
}

int serve_document()
{
    static thread_local Answer answer;
    decide_document(answer);
    write_cgi_head(answer);
    send_answer_body(answer);
    close_answer(answer);
    return answer.kind == AnswerKind::not_found ? 0 : 1;
}
