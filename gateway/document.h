// Document serving: the file a request names, what kind of answer it gets
// (the document, a redirect to the server's own address, "Not Found"), and
// the document read and handed to the feed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <sys/stat.h>

#include "gateway/document_feed.h"
#include "gateway/markup.h"
#include "gateway/served_types.h"
#include "request/log.h"
#include "request/output.h"

struct Exchange;

// Documents are read in large blocks and cut into pieces in place.
inline constexpr std::size_t read_block_bytes = 64 * 1024;
static_assert(read_block_bytes > 2 * max_piece_bytes, "a block holds more than two pieces");

// A front end's room for reading documents into.
struct alignas(block_alignment) ReadBlock {
    std::array<char, read_block_bytes> bytes;
};

// The charset a document of this type is labelled with: the reader's
// encoding's registered name when the deployment asks for labels and the type
// is text; empty for no label.
std::string_view document_charset(const Exchange &x, const ExtensionType &type);
// What the page's own markup gets while a document of this type is served,
// by the deployment's settings and the reader's encoding.
MarkupModes document_markup(const Exchange &x, const ExtensionType &type);

// What became of a folder the request named.
enum class FolderPage : std::uint8_t {
    none,           // the request named no folder
    index,          // the folder's page is its first index file there
    without_slash,  // the folder was named without its final "/": redirected to that form
    without_index,  // the folder holds none of its index files: "Not Found"
};

// A document find_document has opened already: the descriptor (the
// caller's) and its status, or -1 when it is still to be opened; and what
// became of a folder.
struct OpenedDocument {
    int         fd;
    struct stat status;
    FolderPage  folder;
};

// Sets up the request's document trees, then turns path_translated into the
// file to serve, x.answer.path (a folder into the first of its index files,
// TESSALINE_INDEX, that exists there), and gives its extension's row, or
// nullptr when the file is to be redirected. A folder the trees refuse
// counts as no folder. A file of a served type named as it is is opened
// here, under the trees, into opened.
const ExtensionType *find_document(Exchange &x, OpenedDocument &opened);
// Why a document open_confined could not open was not opened: a refused path
// fails as a missing one, and only the log tells them apart.
LogReason why_not_opened(const Exchange &x, const char *path);
// Reads the open document to its end into the exchange's read block and
// feeds it on; a read error ends it like its end. size is what a plain file
// held when it was opened: once that many bytes have come no read is made to
// learn the end. 0 when the descriptor tells no size (a pipe, or a file of
// /proc, which says 0).
void send_document(Exchange &x, int fd, std::int64_t size);
