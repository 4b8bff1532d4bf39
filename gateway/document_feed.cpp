#include "gateway/document_feed.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "gateway/bar.h"
#include "gateway/converted_output.h"
#include "gateway/directives.h"
#include "gateway/exchange.h"
#include "request/output.h"

// Bytes kept unscanned at the end of a text until the document has ended
// there: the piece that holds a marker beginning in the scanned part lies
// wholly in the text, and so does the marker, which is shorter than a piece.
inline constexpr std::size_t text_reserve = max_piece_bytes;

static_assert(text_reserve == max_piece_bytes, "the reserve holds the piece a marker begins in");
static_assert(feed_carry_bytes > 2 * text_reserve + max_piece_bytes,
              "a full carry always hands on at least one piece");
static_assert(feed_carry_bytes > declaration_head_bytes, "the carry holds the head");
// The markup holds back the piece of a tag that begins within max_tag_bytes
// of the text's end: what it holds fits in the carry, and in a full carry no
// such tag begins in the first piece, so a piece is still handed on.
static_assert(feed_carry_bytes >= max_tag_bytes + max_piece_bytes, "the markup's hold leaves a full carry moving");

// Where the markup's own walk finds the markers of text, when the feed is to
// hand on from its beginning: before the last max_tag_bytes, which
// markup_hold may keep back, or all of a text the document ends with; 0
// where the walk does not look for them.
static std::size_t walked_end(const Exchange &x, std::string_view rest, bool ended)
{
    if (!x.gateway.markup.editing || !markup_finds_markers(x.gateway.markup))
        return 0;
    if (ended)
        return rest.size();
    return rest.size() < max_tag_bytes ? 0 : piece_start(rest, rest.size() - (max_tag_bytes - 1));
}

// Only a piece that holds "<!--" or "__CHARSET__" needs write_marked_piece;
// the pieces between two such pieces are converted and written in one run.
std::size_t hand_on_pieces(Exchange &x, std::string_view text, bool ended)
{
    std::size_t start = 0;  // always where a piece begins
    while (ended ? start < text.size() : text.size() - start >= 2 * text_reserve) {
        if (x.out.failed)  // the reader has gone: nothing more is worth converting
            return text.size();
        std::string_view rest = text.substr(start);
        if (std::size_t walked = walked_end(x, rest, ended); walked > 0) {
            // The walk of the markup finds the markers as it goes, and the run
            // ends at the first's piece. No tag markup_hold would keep back
            // begins before where it may: a held piece is that marker's.
            std::size_t marker;
            std::size_t run = write_unmarked_to_marker(x, rest, walked, marker);
            start += run;
            if (marker != std::string_view::npos) {
                std::size_t length = piece_length(rest.substr(run));
                if (!ended && markup_hold(x.gateway.markup, rest, run + length) != std::string_view::npos)
                    return start;
                write_marked_piece(x, rest.substr(run, length));
                start += length;
            }
            if (run > 0 || marker != std::string_view::npos)
                continue;
        }
        std::size_t scan_end = ended ? rest.size() : rest.size() - text_reserve;
        std::size_t marker = find_marker(rest, scan_end);
        std::size_t run = marker != std::string_view::npos ? piece_start(rest, marker)
                          : ended                          ? rest.size()
                                                           : piece_start(rest, scan_end);
        if (!ended && x.gateway.markup.editing) {
            // A tag read with what is handed on must lie in the text whole.
            std::size_t handed = marker != std::string_view::npos ? run + piece_length(rest.substr(run)) : run;
            std::size_t hold = markup_hold(x.gateway.markup, rest, handed);
            if (hold != std::string_view::npos) {
                std::size_t cut = piece_start(rest, hold);
                write_unmarked(x, rest.substr(0, cut));
                return start + cut;
            }
        }
        write_unmarked(x, rest.substr(0, run));
        start += run;
        if (marker != std::string_view::npos) {
            std::size_t length = piece_length(rest.substr(run));
            write_marked_piece(x, rest.substr(run, length));
            start += length;
        }
    }
    return start;
}

void start_document(Exchange &x)
{
    x.feed.held = 0;
    x.feed.handed = 0;
    start_markup(x.gateway.markup, x.gateway.markup.modes);
}

// Hands on text, which begins at the document offset feed.handed. Before the
// first piece goes, the markup reads the head, which text then holds whole.
static std::size_t hand_on(Exchange &x, std::string_view text, bool ended)
{
    DocumentFeed &feed = x.feed;
    MarkupState &markup = x.gateway.markup;
    if (markup.editing) {
        if (feed.handed == 0 && markup_wants_head(markup))
            read_markup_head(x, text.substr(0, declaration_head_bytes));
        set_markup_text(markup, text, feed.handed);
    }
    std::size_t done = hand_on_pieces(x, text, ended);
    feed.handed += done;
    return done;
}

// The bytes a text must hold before any is handed on.
static std::size_t least_text(const Exchange &x)
{
    if (x.feed.handed == 0 && markup_wants_head(x.gateway.markup))
        return std::max(2 * text_reserve, declaration_head_bytes);
    return 2 * text_reserve;
}

// Bytes are handed on straight from the caller's buffer; only the few at
// its end that a later buffer may complete are copied into the carry.
void feed_document(Exchange &x, std::string_view bytes)
{
    DocumentFeed &feed = x.feed;
    while (!bytes.empty()) {
        if (feed.held == 0) {
            if (bytes.size() >= least_text(x))
                bytes.remove_prefix(hand_on(x, bytes, false));
            std::memcpy(feed.carry.data(), bytes.data(), bytes.size());
            feed.held = bytes.size();
            return;
        }
        std::size_t before = feed.held;
        std::size_t copied = std::min(bytes.size(), feed.carry.size() - before);
        std::memcpy(feed.carry.data() + before, bytes.data(), copied);
        feed.held += copied;
        if (feed.held < least_text(x))
            return;  // everything given is in the carry
        std::size_t done = hand_on(x, {feed.carry.data(), feed.held}, false);
        if (done >= before) {
            // What is left lies in the caller's buffer: go on from there.
            bytes.remove_prefix(done - before);
            feed.held = 0;
        } else {
            std::memmove(feed.carry.data(), feed.carry.data() + done, feed.held - done);
            feed.held -= done;
            bytes.remove_prefix(copied);
        }
    }
}

void finish_document(Exchange &x)
{
    DocumentFeed &feed = x.feed;
    hand_on(x, {feed.carry.data(), feed.held}, true);
    feed.held = 0;
    // The document has ended: so has any character it left unfinished.
    switch_conversion(x, ConversionKind::none);
    // A bar ends in ASCII, so it leaves no character unfinished.
    if (x.bar.always) {
        std::string &bar = x.bar_text;
        if (build_bar(x, bar, std::nullopt)) {
            // The UTF-8 reader gets the separator, which a directive wrote
            // in the document's encoding, in UTF-8 too.
            if (x.gateway.target_encoding == EncodingId::utf8)
                write_in_current_conversion(x, bar);
            else
                output_write(x.out, bar);
        }
    }
}
