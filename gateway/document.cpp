#include "gateway/gateway.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Opened without waiting: a named pipe in the document tree would otherwise
// hold the request until some writer came (for a file the flag changes nothing).
struct OpenFile {
    int fd;
    explicit OpenFile(const char *path) : fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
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

int write_content_type(std::string_view extension)
{
    const ExtensionType *row = find_extension(extension);
    output_write("Content-Type: ");
    output_write(row ? row->content_type : std::string_view());
    output_write("\n\n");
    return 1;
}

static void send_redirect()
{
    const LinkEscapes &escapes = header_link_escapes();
    std::string header = "Status: 301 Moved permanently\nLocation: http://";
    append_escaped(header, request_env.server_name, escapes);
    header += ':';
    append_escaped(header, request_env.server_port, escapes);
    append_escaped(header, gateway.link_path, escapes);
    append_escaped(header, gateway.query_suffix, escapes);
    header += "\n\n";
    output_write(header);
}

static void send_not_found()
{
    output_write("Status: 404 Not Found\nContent-type: text/html\n\n"
                 "<H1>Not Found</H1>\n"
                 "The requested object does not exist on this server. \n"
                 "The link you followed is either outdated, inaccurate, or the server\n"
                 "has been instructed not to let you have it.");
}

// Bytes kept unscanned at the end of a block until the file has ended: the
// piece that holds a marker beginning in the scanned part lies wholly in the
// block, and so does the marker, which is shorter than a piece.
inline constexpr std::size_t block_reserve = max_piece_bytes;

// Reads until the block holds at least two reserves, so that a scan always
// gets past one piece, or until the file has ended; a read error ends the file.
static std::size_t fill_block(int fd, char *block, std::size_t have, bool &ended)
{
    while (!ended && have < 2 * block_reserve) {
        ssize_t n = ::read(fd, block + have, read_block_bytes - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ended = true;
        else
            have += static_cast<std::size_t>(n);
    }
    return have;
}

// Where the piece holding byte at of text begins; a piece begins at 0.
static std::size_t piece_start(std::string_view text, std::size_t at)
{
    const void *lf = ::memrchr(text.data(), '\n', at);
    std::size_t line = lf ? static_cast<std::size_t>(static_cast<const char *>(lf) - text.data()) + 1 : 0;
    return line + (at - line) / max_piece_bytes * max_piece_bytes;
}

// The length of the piece that begins text.
static std::size_t piece_length(std::string_view text)
{
    std::size_t length = std::min(text.size(), max_piece_bytes);
    if (const void *lf = std::memchr(text.data(), '\n', length))
        length = static_cast<std::size_t>(static_cast<const char *>(lf) - text.data()) + 1;
    return length;
}

// Only a piece that holds "<!--" or "__CHARSET__" needs process_line; the
// pieces between two such pieces are converted and written in one run.
static void send_pieces(int fd)
{
    static std::array<char, read_block_bytes> block;
    std::size_t start = 0;  // always where a piece begins
    std::size_t end = 0;
    bool ended = false;
    for (;;) {
        if (!ended && end - start < 2 * block_reserve) {
            std::memmove(block.data(), block.data() + start, end - start);
            end = fill_block(fd, block.data(), end - start, ended);
            start = 0;
        }
        if (start == end)
            return;
        std::string_view rest(block.data() + start, end - start);
        std::size_t scan_end = ended ? rest.size() : rest.size() - block_reserve;
        std::size_t marker = find_marker(rest, scan_end);
        std::size_t run = marker != std::string_view::npos ? piece_start(rest, marker)
                          : ended                          ? rest.size()
                                                           : piece_start(rest, scan_end);
        write_unmarked(rest.substr(0, run));
        start += run;
        if (marker != std::string_view::npos) {
            std::size_t length = piece_length(rest.substr(run));
            process_line(rest.substr(run, length));
            start += length;
        }
    }
}

int serve_document()
{
    std::string path(request_env.path_translated);
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        if (path.empty() || path.back() != '/')
            path += '/';
        path += "default.htm";
    }

    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || !find_extension(std::string_view(path).substr(dot + 1))) {
        send_redirect();
        return 1;
    }

    OpenFile file(path.c_str());
    if (file.fd < 0) {
        send_not_found();
        return 0;
    }
    write_content_type(std::string_view(path).substr(dot + 1));
    send_pieces(file.fd);
    if (bar_options.always) {
        static std::string bar;
        build_bar(bar, std::nullopt);
        output_write(bar);
    }
    return 1;
}
