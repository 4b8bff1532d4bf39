// The document feed: a document may arrive in buffers of any size and number;
// the feed cuts it into the same pieces whatever the buffers, and hands them
// on as they are complete.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/markup.h"
#include "gateway/pieces.h"

struct Exchange;

// The feed holds back the bytes that a later buffer may complete.
inline constexpr std::size_t feed_carry_bytes = 4 * max_piece_bytes;

struct DocumentFeed {
    std::size_t                        held;    // bytes waiting at the start of carry
    std::uint64_t                      handed;  // the document's bytes handed on so far
    std::array<char, feed_carry_bytes> carry;   // the last bytes fed, not yet cut into pieces
};

// The exchange's feed, x.feed, starts a document, takes its bytes and ends it.
void start_document(Exchange &x);
void feed_document(Exchange &x, std::string_view bytes);
// Hands on what is held, then writes the bar that closes the document when
// `always` is on.
void finish_document(Exchange &x);
// Cuts text into pieces and hands them on. Unless the document has ended
// there, the last bytes are left for later, at least two pieces' worth:
// gives the number of bytes handed on, always where a piece begins.
std::size_t hand_on_pieces(Exchange &x, std::string_view text, bool ended);
