// The document gateway: the target encoding from the script name, the
// document, its directives and the encoding bar.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "encodings/registry.h"
#include "encodings/utf8.h"

// The run-wide state of the gateway, set up by gateway_main.
struct GatewayState {
    std::string_view script_path;      // SCRIPT_NAME as received
    std::string_view script_code;      // the code name as the script name spells it
    EncodingId       source_encoding;  // the document's encoding; MYCHARSET changes it
    EncodingId       target_encoding;  // the reader's encoding
    std::string      query_suffix;     // "?" and the converted query, or empty
    std::string_view link_path;        // PATH_INFO, carried into links and redirects
    int              convert_enabled;  // off between NOCODE and CODE
    Utf8Carry        utf8_carry;       // a UTF-8 character a piece's end has cut
};

extern GatewayState gateway;

// Serves the request; always 0.
int gateway_main(int argc, char **argv);
// Sets up the gateway state for the request from its script name and query:
// true, or false when the name selects no encoding and the bad-code-name
// page has been written (argv[0], or "", names the program in it).
bool set_up_gateway(int argc, char **argv);
void report_error_page(std::string_view title);

// One request's gateway records, for a server that interleaves requests in
// one process: swap_gateway_run exchanges them with the process-wide ones, so
// that each request's state is in place while the core works on it.
struct GatewayRun;
void swap_gateway_run(GatewayRun &run);

// --- document serving ---

struct ExtensionType {
    std::string_view extension;     // lower case, without the dot
    std::string_view content_type;
};

// A document is cut into pieces of at most this many bytes, each ending after
// its line feed when the line ends within it.
inline constexpr std::size_t max_piece_bytes = 511;

// 1 redirect or document sent, 0 "Not Found".
int serve_document();
const ExtensionType *find_extension(std::string_view extension);
// The charset a document of this type is labelled with: the reader's
// encoding's registered name when the deployment asks for labels and the type
// is text; empty for no label.
std::string_view document_charset(const ExtensionType &type);
// Writes the Content-Type line of a document and the blank line after it.
int write_content_type(std::string_view extension);
// Turns path_translated into the file to serve (a folder into its
// default.htm) and gives its extension's row, or nullptr when the file is
// to be redirected. Sets up the request's document trees first: a folder
// they refuse counts as no folder.
const ExtensionType *resolve_document(std::string &path);
// Opens the file resolve_document gave, under the trees it set up, as
// open_confined does: the descriptor (the caller's to close), or -1.
int open_request_document(const char *path);
// The redirect to the server's own address for the file: https when the
// request came over HTTPS, an IPv6 server name in brackets.
void send_redirect();
void send_not_found();

// --- confinement ---

// When the web server names a document root, the gateway reads documents only
// from inside it and the further trees the site allows: a symlink, an alias or
// a folder the server itself refuses cannot lead it anywhere else. A path that
// is refused is treated exactly as a missing one, so that no answer tells a
// prober what exists outside. Trees are absolute paths; their real paths
// (symlinks resolved, as realpath gives them) bound what is read.
inline constexpr std::size_t max_document_trees  = 16;    // the root and at most 15 further trees
inline constexpr std::size_t max_tree_path_bytes = 4096;  // a tree's real path, its zero included

struct DocumentTree {
    std::string_view                       given;      // the tree as the setting names it
    std::size_t                            real_size;  // bytes of its real path
    std::array<char, max_tree_path_bytes>  real;       // its real path, zero-terminated
};

struct DocumentTrees {
    bool                                        confined;        // off: every path is read as named
    bool                                        allow_dotfiles;  // "." segments below a tree may be read
    std::size_t                                 count;           // trees that resolved to a folder
    std::array<DocumentTree, max_document_trees> trees;
};

// Confinement on for a non-empty document_root: it and each colon-separated
// further tree are resolved; one that is relative, does not resolve to a
// folder or comes after max_document_trees is left out (with none left,
// nothing is read at all).
void set_document_trees(DocumentTrees &trees, std::string_view document_root,
                        std::string_view further_roots, bool allow_dotfiles);
// The trees of the current request, from DOCUMENT_ROOT, TESSALINE_DOCUMENT_ROOTS
// and TESSALINE_ALLOW_DOTFILES.
void set_request_trees(DocumentTrees &trees);
// True when real_path (absolute, symlinks already resolved) is a tree or lies
// below one, and no segment below the tree begins with "." unless allowed.
// Only the text is looked at.
bool inside_document_trees(const DocumentTrees &trees, std::string_view real_path);
// True when a segment of the path ("/"-separated) begins with ".".
bool has_dot_segment(std::string_view path);
// True when path may be read under the trees: its real path lies inside them
// and, where it is named below a tree, its named segments hold no "." one
// either (a link called ".git" is as hidden as the folder). Always true when
// not confined; false for a path that does not resolve.
bool document_allowed(const DocumentTrees &trees, const char *path);
// Opens path to read (not blocking, closed on exec) when document_allowed
// holds, in such a way that the file opened is the file checked even if a
// folder on the way is swapped for a link meanwhile: the real path is opened
// below its tree's folder without following any link. The descriptor, or -1.
int open_confined(const DocumentTrees &trees, const char *path);
// Opens the relative path below the folder dir_fd one segment at a time, no
// segment a link and none "..": the descriptor, or -1. open_confined uses it
// where the kernel lacks openat2.
int open_below(int dir_fd, std::string_view relative, int flags);

// --- the document feed ---

// A document may arrive in buffers of any size and number; the feed cuts it
// into the same pieces whatever the buffers, and hands them on as they are
// complete. It holds back the bytes that a later buffer may complete.
inline constexpr std::size_t feed_carry_bytes = 4 * max_piece_bytes;

struct DocumentFeed {
    std::size_t                        held;   // bytes waiting at the start of carry
    std::array<char, feed_carry_bytes> carry;  // the last bytes fed, not yet cut into pieces
};

void start_document(DocumentFeed &feed);
void feed_document(DocumentFeed &feed, std::string_view bytes);
// Hands on what is held, then writes the bar that closes the document when
// `always` is on.
void finish_document(DocumentFeed &feed);
// Cuts text into pieces and hands them on. Unless the document has ended
// there, the last bytes are left for later, at least two pieces' worth:
// gives the number of bytes handed on, always where a piece begins.
std::size_t hand_on_pieces(std::string_view text, bool ended);

// --- line directives ---

// Carries out the directives of one piece, fills in __CHARSET__, converts
// and writes it: 1.
int process_line(std::string_view line);
// Writes whole pieces that hold neither "<!--" nor "__CHARSET__": each is
// converted and written as process_line would, in one go.
void write_unmarked(std::string_view pieces);
// Writes text through the conversion that lines get now.
void write_in_current_conversion(std::string_view text);
// Writes the bytes of a UTF-8 character that the document's end, or a change
// of conversion, has left unfinished: a space for each.
void flush_pending_utf8();
// Where the first "<!--" or "__CHARSET__" that begins before limit and lies
// wholly within text begins; npos when there is none.
std::size_t find_marker(std::string_view text, std::size_t limit);
// Sets source_encoding from a "<!--MYCHARSET=name-->" in the line: 1 for a
// recognised name, 0 otherwise (CP1250 for an unknown name).
int parse_mycharset(std::string_view line);

// --- bar options ---

struct BarOptions {
    int         long_labels;   // labels are display names (1) or short names (0)
    int         which_link;    // a "whichcode" link follows
    int         utf8_link;     // a UTF-8 link follows the Mac one
    int         english;       // the title line is English (1) or Czech (0)
    int         always;        // a bar closes the document
    std::string separator;     // between links; one option word, so at most a piece long
    int         title;         // the bar begins with its title line
    int         closing_rule;  // the bar ends with "<HR>"
};

extern BarOptions bar_options;

int reset_bar_options();
// Applies the option words of one directive: 1 when a bar is to be built,
// 0 when the directive only sets options (the DEF rule).
int parse_bar_options(std::string_view text);

struct GatewayRun {
    GatewayState gateway;
    BarOptions   bar_options;
};

// --- bar builder ---

// The address the bar's title line links to, written unquoted.
extern const std::string_view home_page_url;

// Writes the encoding bar into out. With a directive line, its options are
// read first: 0 (out untouched) when the directive is refused, or when there
// is no script path to build links from.
int build_bar(std::string &out, std::optional<std::string_view> line);
