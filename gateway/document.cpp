#include "gateway/gateway.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "encodings/charset_names.h"
#include "gateway/link_escape.h"
#include "request/output.h"
#include "request/request.h"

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
static DocumentTrees request_trees{};  // zero, so that it costs no memory until used

// Opened without waiting: a named pipe in the document tree would otherwise
// hold the request until some writer came (for a file the flag changes nothing).
struct OpenFile {
    int fd;
    explicit OpenFile(const char *path) : fd(open_request_document(path)) {}
    ~OpenFile() { if (fd >= 0) ::close(fd); }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
};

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

int write_content_type(std::string_view extension)
{
    const ExtensionType *row = find_extension(extension);
    output_write("Content-Type: ");
    output_write(row ? row->content_type : std::string_view());
    std::string_view charset = row ? document_charset(*row) : std::string_view();
    if (!charset.empty()) {
        output_write("; charset=");
        output_write(charset);
    }
    output_write("\n\n");
    return 1;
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

void send_redirect()
{
    const LinkEscapes &escapes = header_link_escapes();
    std::string header = "Status: 301 Moved permanently\nLocation: ";
    header += server_env.https ? "https://" : "http://";
    // An IPv6 address holds colons; in brackets they cannot be read as a port's.
    std::string_view name = request_env.server_name;
    bool literal = is_ipv6_address(name);
    if (literal)
        header += '[';
    append_escaped(header, name, escapes);
    if (literal)
        header += ']';
    header += ':';
    append_escaped(header, request_env.server_port, escapes);
    append_escaped(header, gateway.link_path, escapes);
    append_escaped(header, gateway.query_suffix, escapes);
    header += "\n\n";
    output_write(header);
}

void send_not_found()
{
    output_write("Status: 404 Not Found\nContent-type: text/html\n\n"
                 "<H1>Not Found</H1>\n"
                 "The requested object does not exist on this server. \n"
                 "The link you followed is either outdated, inaccurate, or the server\n"
                 "has been instructed not to let you have it.");
}

// Reads the document and feeds it on; a read error ends it like its end.
static void send_document(int fd)
{
    static std::array<char, read_block_bytes> block;
    static DocumentFeed feed;
    start_document(feed);
    while (!request_output.failed) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        feed_document(feed, {block.data(), static_cast<std::size_t>(n)});
    }
    finish_document(feed);
}

int open_request_document(const char *path)
{
    return open_confined(request_trees, path);
}

const ExtensionType *resolve_document(std::string &path)
{
    path.assign(request_env.path_translated);
    set_request_trees(request_trees);
    // A refused folder is no folder, as if nothing were there. Only a folder
    // is looked up in the trees here: a file is when it is opened.
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        document_allowed(request_trees, path.c_str())) {
        if (path.empty() || path.back() != '/')
            path += '/';
        path += "default.htm";
    }
    std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? nullptr : find_extension(std::string_view(path).substr(dot + 1));
}

int serve_document()
{
    static std::string path;
    const ExtensionType *type = resolve_document(path);
    if (!type) {
        send_redirect();
        return 1;
    }
    OpenFile file(path.c_str());
    if (file.fd < 0) {
        send_not_found();
        return 0;
    }
    write_content_type(type->extension);
    send_document(file.fd);
    return 1;
}
