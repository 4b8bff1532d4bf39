// The gateway's answer to a request, decided whole before a byte of it is
// sent. Each front end sends it in its own terms (CGI header lines, nginx's
// headers_out, a file of a rendered site); nothing reads a header back.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>
#include <string>
#include <string_view>

enum class AnswerKind : std::uint8_t {
    document,       // the document, converted as it is read
    redirect,       // the web server's own address for a file the gateway does not serve
    not_found,      // the document cannot be opened (or is refused)
    too_large,      // the form body is over the limit, left unread
    bad_code_name,  // the script name selects no encoding
    chooser,        // the encoding chooser's page
    not_modified,   // the reader holds the document as it is: no body
};

struct Exchange;

struct Answer {
    AnswerKind       kind;
    int              status;      // the HTTP status: 200, 301, 304, 404, 413, or the error an error document is shown for
    std::string_view reason;      // its words on a status line; empty for 200
    std::string_view media_type;  // "text/html" or "text/plain"; empty for a redirect
    std::string_view charset;     // a document's label; empty for none
    std::string      location;    // a redirect's target, escaped for a header line
    std::string      page;        // the whole body of a page the gateway makes
    std::string      path;        // the document's file
    int              document = -1;  // the document, open to read; -1 for none
    bool             regular_file;  // the document is a plain file, not a pipe or a device
    std::int64_t     size;          // its size in bytes when it was opened
    timespec         modified;      // and its modification time
    ino_t            inode;         // its inode
    timespec         changed;       // and the time of its last change of any kind
    std::string      etag;          // with cache headers, the document's quoted ETag; else empty
};

// Decides the answer to the exchange's request into x.answer, and for a
// document sets up the gateway state and opens it. program names the
// gateway on the bad-code-name page: argv[0] under CGI, the script name
// where a long-lived server is asked for it.
void decide_answer(Exchange &x, std::string_view program);
// The same for a server that reads documents in its own loop (the modules,
// render): anything but a plain file (a named pipe, a device) would hold it
// or never end, and is "Not Found", with its log line.
void decide_served_answer(Exchange &x, std::string_view program);
// The same for a server that finds documents by its own rules (its
// locations, index files, access rules): the gateway's own pages and the
// redirect of a type it does not serve as decide_answer gives them, and for
// anything else a document answer with nothing opened, for the server to
// find and serve through the feed.
void decide_server_answer(Exchange &x, std::string_view program);
// Takes the file the server found for such an answer, by its path and
// status: false, the answer made the redirect to the server's own address,
// for a type the gateway does not serve.
bool take_served_document(Exchange &x, std::string_view path, const struct stat &status);
// The document part of decide_answer: a redirect, "Not Found" or the document.
void decide_document(Exchange &x);
// Makes the answer "Not Found", closing its document: for a server that
// cannot read what the gateway opened.
void answer_not_found(Answer &answer);
// Makes a document answer "Not Modified", closing its document and keeping
// what its cache headers say.
void answer_not_modified(Answer &answer);
// Writes the answer's CGI header lines and the empty line that ends them.
void write_cgi_head(Exchange &x);
// Sends the answer's body: the page, or the document converted to its end.
void send_answer_body(Exchange &x);
// Closes the answer's document, if it has one still open.
void close_answer(Answer &answer);

// Request text written into a page: "&", "<", ">", '"' and "'" as character
// references, control bytes as %XX, every other byte as it is.
void append_html_escaped(std::string &out, std::string_view text);
