// The page's own markup kept true while it is converted: the declarations of
// its encoding name the reader's, forms post in the site's encoding, and
// links to the site's pages lead through the gateway. Each change is an edit
// at a document offset, found by reading the document's tags (which may run
// across pieces and buffers) and made as the bytes are written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/declarations.h"
#include "gateway/markup_scan.h"

struct Conversion;
struct Exchange;

// A tag is read up to this many bytes from its "<"; a longer one stays as
// written. The feed holds back a tag that begins nearer its text's end.
inline constexpr std::size_t max_tag_bytes = 1024;

enum class EditKind : std::uint8_t {
    byte_order_mark,  // dropped when a UTF-8 document is read into another encoding
    declared_name,    // a declaration's name: becomes the reader's encoding's
    mycharset_name,   // a MYCHARSET directive's name: becomes the reader's code name
    accept_charset,   // inserted after a form's name: accept-charset naming the source
    script_name,      // a link's beginning: becomes the gateway's own path
    bar,              // inserted where the body begins: the bar
};

struct MarkupEdit {
    std::uint64_t at;      // the document offset of the first byte replaced, or of the insertion
    std::uint32_t length;  // bytes replaced; 0 for an insertion
    EditKind      kind;
};

// The head's names and byte order mark, one tag's two edits, a directive's name.
inline constexpr std::size_t max_markup_edits = max_declarations + 4;

struct MarkupModes {
    bool html;              // the document is HTML: its tags are read
    bool declared_source;   // the head's declaration decides the source encoding
    bool follow_target;     // the head's declarations name the reader's encoding
    bool form_charset;      // forms post in the source encoding
    bool keep_links;        // links to the site's pages lead through the gateway
    bool rename_mycharset;  // MYCHARSET directives name the reader's encoding
    bool bar_on_top;        // a bar where the body begins, right after its <body> tag
};

struct MarkupState {
    MarkupModes   modes;
    bool          editing;     // edits may still come; off, the text is written as it stands
    bool          head_read;   // the head's declarations have been read
    bool          bar_pending; // the bar on top is still to be placed
    std::uint64_t scanned_to;  // the markup is walked up to this offset
    std::uint64_t skip_to;     // the document bytes before this offset are replaced
    std::uint64_t written_to;  // the document bytes before this offset are written or left out
    std::uint64_t line_at;     // the latest line's beginning found in the text handed on
    std::uint64_t line_looked_to;  // where looking for it stopped
    MarkupScan    scan;        // the walk's place at scanned_to
    std::size_t   count;       // edits waiting
    std::array<MarkupEdit, max_markup_edits> edits;  // waiting, in document order
    std::string_view handed_text;  // the text of the document now being handed on
    std::uint64_t    handed_at;    // the document offset of its first byte
};

// Starts the markup of a document.
void start_markup(MarkupState &markup, const MarkupModes &modes);
// True until the head has been read, when the modes need it read.
bool markup_wants_head(const MarkupState &markup);
// True while the walk of the markup can find the directives' markers for the
// feed: the document's tags are read for its links, the bar on top is
// placed, and edits may come.
bool markup_finds_markers(const MarkupState &markup);
// Where in text the feed is to stop handing on, when it would hand on the
// first handed bytes: at the first tag to be read whose max_tag_bytes the
// text does not hold; npos for nowhere. Text goes on to the document's end.
std::size_t markup_hold(const MarkupState &markup, std::string_view text, std::size_t handed);
// Reads the declarations of the head, the document's first bytes: the page's
// declaration sets the source encoding, and the names to follow are noted.
void read_markup_head(Exchange &x, std::string_view head);
// The text of the document now being handed on, and the document offset of its first byte.
void set_markup_text(MarkupState &markup, std::string_view text, std::uint64_t at);
// Writes text through the conversion with the edits that fall into it made.
// text is part of the text set_markup_text gave; anything else (a bar) is
// written as it stands.
void write_edited(Exchange &x, std::string_view text, const Conversion &conversion);
// Writes text as write_edited does up to the first piece that holds a
// marker ("<!--", "__CHARSET__") beginning before end, which the walk of the
// markup finds as it goes: the bytes are read once for both. Gives the
// length written (end, or where that piece begins) and sets marker to where
// the marker begins, npos when none does. For a document whose tags are
// read; text begins with a piece and lies in the text handed on.
std::size_t write_edited_to_marker(Exchange &x, std::string_view text, std::size_t end, const Conversion &conversion,
                                   std::size_t &marker);
// Writes text of the document: through write_edited while the page's markup
// is edited, else through the conversion alone.
void write_document_text(Exchange &x, std::string_view text, const Conversion &conversion);
// Writes text as write_document_text does with every "__CHARSET__" filled
// in. The code name is plain ASCII, so it goes as it is (and so ends any
// unfinished character).
void write_filled_in(Exchange &x, std::string_view text, const Conversion &conversion);
// Writes the bar that a BAR directive standing here would write, with the
// options set so far: the bar the site asks for at the top of its pages.
void write_bar_here(Exchange &x);
// Notes the name of a MYCHARSET directive, in the text now handed on, to be renamed.
void rename_directive_name(MarkupState &markup, std::string_view name);
// Reads the markup on through text that is written in place of document
// bytes the directives leave out (a placeholder's code name), as its reader
// reads it.
void read_markup_through(MarkupState &markup, std::string_view text);
// The length of the beginning of a link's value that the gateway's own path
// replaces (0 when the value is a path of the site), or npos when the link is
// left as it is: for the exchange's request and its gateway's script path.
std::size_t site_link_prefix(const Exchange &x, std::string_view value);
