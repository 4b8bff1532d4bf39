// Document serving: the file a request names, what kind of answer it gets
// (the document, a redirect to the server's own address, "Not Found"), and
// the document read and handed to the feed.
#pragma once

#include <cstdint>

#include <string>
#include <sys/stat.h>
#include <string_view>

#include "request/log.h"
#include "gateway/markup.h"

struct ExtensionType {
    std::string_view extension;     // lower case, without the dot
    std::string_view content_type;
};

// 1 redirect or document sent, 0 "Not Found".
int serve_document();
const ExtensionType *find_extension(std::string_view extension);
// The charset a document of this type is labelled with: the reader's
// encoding's registered name when the deployment asks for labels and the type
// is text; empty for no label.
std::string_view document_charset(const ExtensionType &type);
// What the page's own markup gets while a document of this type is served,
// by the deployment's settings and the reader's encoding.
MarkupModes document_markup(const ExtensionType &type);
// Writes the Content-Type line of a document and the blank line after it.
int write_content_type(std::string_view extension);
// A document resolve_document has opened already: the descriptor (the
// caller's) and its status, or -1 when it is still to be opened.
struct OpenedDocument {
    int         fd;
    struct stat status;
};

// Turns path_translated into the file to serve (a folder into its
// default.htm) and gives its extension's row, or nullptr when the file is
// to be redirected. Sets up the request's document trees first: a folder
// they refuse counts as no folder. A file of a served type named as it is
// is opened here, under the trees, into opened.
const ExtensionType *resolve_document(std::string &path, OpenedDocument &opened);
// Forgets the trees resolve_document set up.
void forget_request_trees();
// Opens the file resolve_document gave, under the trees it set up, as
// open_confined does: the descriptor (the caller's to close), or -1.
int open_request_document(const char *path);
// Why a document open_request_document could not open was not opened: a
// refused path fails as a missing one, and only the log tells them apart.
LogReason why_not_opened(const char *path);
// Reads the open document to its end and feeds it on; a read error ends it
// like its end. size is what a plain file held when it was opened: once that
// many bytes have come no read is made to learn the end. 0 when the
// descriptor tells no size (a pipe, or a file of /proc, which says 0).
void send_document(int fd, std::int64_t size);
// The redirect to the server's own address for the file: https when the
// request came over HTTPS, an IPv6 server name in brackets.
void send_redirect();
void send_not_found();
