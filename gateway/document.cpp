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
#include "gateway/exchange.h"
#include "io/descriptor.h"
#include "text/text.h"

std::string_view document_charset(const Exchange &x, const ExtensionType &type)
{
    if (!type.content_type.starts_with("text/"))
        return {};
    // No browser guesses UTF-8, and the UTF-8 gateway has no unlabelled
    // responses of old to keep: it always says so.
    if (!x.settings.charset_label && x.gateway.target_encoding != EncodingId::utf8)
        return {};
    return charset_name_of(x.gateway.target_encoding);
}

MarkupModes document_markup(const Exchange &x, const ExtensionType &type)
{
    MarkupModes modes{};
    modes.html = type.content_type == "text/html";
    modes.declared_source = x.settings.source_declared;
    // The page's declaration must not contradict the label; the UTF-8
    // reader's page is always labelled.
    modes.follow_target = x.settings.charset_label || x.gateway.target_encoding == EncodingId::utf8;
    modes.form_charset = x.settings.form_charset;
    modes.keep_links = x.settings.keep_links;
    modes.bar_on_top = modes.html && x.settings.bar_place == bar_places[0];
    return modes;
}

// Reads the document through the block, each read fed to the gateway.
static void feed_reads(Exchange &x, int fd, std::int64_t size, std::span<char> block)
{
    std::uint64_t left = size > 0 ? static_cast<std::uint64_t>(size) : UINT64_MAX;
    while (!x.out.failed && left > 0) {
        std::ptrdiff_t n = read_some(fd, block.data(), block.size());
        if (n < 0)
            log_failure(x, LogReason::read_failed, errno);
        if (n <= 0)
            break;
        left -= std::min(left, static_cast<std::uint64_t>(n));
        feed_document(x, {block.data(), static_cast<std::size_t>(n)});
    }
}

// For a front end that gave no block: slower, but still whole. Apart, so
// that the others' stack never holds (and probes) the spare block.
[[gnu::noinline]] static void feed_reads_through_spare(Exchange &x, int fd, std::int64_t size)
{
    std::array<char, 4096> spare;
    feed_reads(x, fd, size, spare);
}

void send_document(Exchange &x, int fd, std::int64_t size)
{
    start_document(x);
    if (x.read_block.empty())
        feed_reads_through_spare(x, fd, size);
    else
        feed_reads(x, fd, size, x.read_block);
    finish_document(x);
}

LogReason why_not_opened(const Exchange &x, const char *path)
{
    struct stat status;
    if (::stat(path, &status) != 0)
        return LogReason::not_found;
    if (!document_allowed(x.trees, path))
        return !x.settings.allow_dotfiles && has_dot_segment(x.request.path_info) ? LogReason::hidden_name
                                                                                  : LogReason::outside_trees;
    return LogReason::cannot_open;
}

// Turns the folder's path into its page's: the first index name that is a
// file there, or, with none, the first name, which is then not served.
static void find_index(const Exchange &x, std::string &path, FolderPage &folder)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    const std::size_t folder_end = path.size();
    // A record filled by hand, not through its row, may hold no list.
    std::string_view list = x.settings.index.empty() ? default_settings.index : x.settings.index;
    std::string_view first;
    for (std::string_view name; next_index_name(list, name);) {
        path.replace(folder_end, std::string::npos, name);
        struct stat status;
        if (::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
            folder = FolderPage::index;
            return;
        }
        if (first.empty())
            first = name;
    }
    path.replace(folder_end, std::string::npos, first);
    folder = FolderPage::without_index;
}

const ExtensionType *find_document(Exchange &x, OpenedDocument &opened)
{
    std::string &path = x.answer.path;
    path.assign(x.request.path_translated);
    set_document_trees(x.trees, x.tree_cache, x.server.document_root, x.settings.document_roots,
                       x.settings.allow_dotfiles);
    opened.fd = -1;
    opened.folder = FolderPage::none;
    // Nearly every request names a file of a served type: it is opened as
    // named, and only a folder, or a name that does not open, is looked up.
    if (const ExtensionType *type = type_of(path)) {
        int fd = open_confined(x.trees, x.tree_cache, path.c_str());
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
        document_allowed(x.trees, path.c_str())) {
        // The page's relative links resolve against the folder only when
        // the address ends in "/".
        if (!x.request.path_info.ends_with('/')) {
            opened.folder = FolderPage::without_slash;
            return nullptr;
        }
        find_index(x, path, opened.folder);
    }
    return type_of(path);
}
