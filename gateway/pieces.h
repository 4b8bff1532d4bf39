// A document's pieces, as the feed cuts it, and the directives' markers
// ("<!--" and "__CHARSET__") found in them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "encodings/vectors.h"

// A document is cut into pieces of at most this many bytes, each ending after
// its line feed when the line ends within it.
inline constexpr std::size_t max_piece_bytes = 511;

// Where the piece holding byte at of text begins, when a piece begins text.
std::size_t piece_start(std::string_view text, std::size_t at);
// The length of the piece that begins text.
std::size_t piece_length(std::string_view text);

// Filled in with the code name of the reader's encoding wherever a piece holds it whole.
inline constexpr std::string_view charset_placeholder = "__CHARSET__";

inline constexpr std::string_view comment_opening = "<!--";

// The first '!' or '_' in text from position from on, text.size() when
// there is none: with the processor's vectors, with the vectors given, and
// byte by byte.
std::size_t find_marker_byte(std::string_view text, std::size_t from);
std::size_t find_marker_byte_with(Vectors vectors, std::string_view text, std::size_t from);
std::size_t find_marker_byte_scalar(std::string_view text, std::size_t from);

// Where the first "<!--" or "__CHARSET__" that begins before limit and lies
// wholly within text begins; npos when there is none.
std::size_t find_marker(std::string_view text, std::size_t limit);
// The markers the walk of a page's markup finds on its way through text, so
// that a page whose tags are read is read once for both. Offsets are in text,
// which begins with a piece.
struct MarkerWatch {
    std::string_view text;         // the walk's text and what follows it: a marker may run past the walk
    std::size_t      limit;        // markers that begin here or later are not looked for
    std::size_t      clear_to;     // no marker begins before this
    std::size_t      found;        // the first marker from clear_to on; npos while none is known
    std::size_t      found_piece;  // where the piece that holds it begins
    std::size_t      line_end;     // just past a line feed found on the way: the pieces of the bytes before it end by it
};

// Starts watching text for markers that begin from `from` to `limit`.
MarkerWatch watch_markers(std::string_view text, std::size_t from, std::size_t limit);
// True when a marker begins at `at`, before the limit; then it is noted as found.
bool marker_begins(MarkerWatch &watch, std::size_t at);
// Looks for markers up to `to`: noted when one begins before it.
void look_for_markers(MarkerWatch &watch, std::size_t to);
// Makes sure the markers of the piece that holds byte `at` are known: true
// unless that piece or an earlier one holds the first.
bool piece_is_clear(MarkerWatch &watch, std::size_t at);
// How far a walk that stands at `at` may go: to limit, and no further than
// the first marker's piece once that is known (or where the walk stands).
inline std::size_t watched_limit(const MarkerWatch &watch, std::size_t at, std::size_t limit)
{
    if (watch.found == std::string_view::npos)
        return limit;
    return std::min(limit, std::max(at, watch.found_piece));
}
