/*
 * Cuts a document into pieces and finds the first marker in it. The search has two levels:
 * marker_byte_from hurries to the next '!' or '_' with the vectors it is given, and find_marker
 * then compares the text around that byte. On top of these a MarkerWatch remembers how far the
 * text is known to hold no marker, so that a walk can ask about one place after another and each
 * search goes on from where the last one ended. Once a marker is noted in the watch,
 * look_for_markers searches no further.
 */
#include "gateway/pieces.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// A marker found in a piece lies wholly within it or the next, never beyond.
static_assert(comment_opening.size() < max_piece_bytes && charset_placeholder.size() < max_piece_bytes,
              "each marker is shorter than a piece");

// Only the bytes before `at` are searched for a line feed, so one that stands at `at` itself still
// belongs to the piece it ends. The pieces of a long line are counted from the line's beginning:
// when that is 100, byte 700 gives 100 + 600 / 511 * 511 = 611.
std::size_t piece_start(std::string_view text, std::size_t at)
{
    const void *lf = ::memrchr(text.data(), '\n', at);
    std::size_t line = lf ? static_cast<std::size_t>(static_cast<const char *>(lf) - text.data()) + 1 : 0;
    return line + (at - line) / max_piece_bytes * max_piece_bytes;
}

std::size_t piece_length(std::string_view text)
{
    std::size_t length = std::min(text.size(), max_piece_bytes);
    // The line feed is part of the piece it ends: "ab\ncd" gives 3.
    if (const void *lf = std::memchr(text.data(), '\n', length))
        length = static_cast<std::size_t>(static_cast<const char *>(lf) - text.data()) + 1;
    return length;
}

#if defined(__x86_64__)
// From from on, the first block of 64 bytes that holds a '!' or a '_', or
// where fewer than 64 bytes are left.
__attribute__((target("avx2"))) static std::size_t skip_unmarked_avx2(std::string_view text, std::size_t from)
{
    const __m256i bang = _mm256_set1_epi8('!');
    const __m256i underscore = _mm256_set1_epi8('_');
    // A block is loaded only while 64 bytes are left, so nothing past the text's end is read. The
    // place returned is a block's beginning, not the hit itself: the caller has to search on from
    // there.
    for (; from + 64 <= text.size(); from += 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text.data() + from));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text.data() + from + 32));
        __m256i found = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, bang), _mm256_cmpeq_epi8(a, underscore)),
                                        _mm256_or_si256(_mm256_cmpeq_epi8(b, bang), _mm256_cmpeq_epi8(b, underscore)));
        if (_mm256_movemask_epi8(found) != 0)
            break;
    }
    return from;
}

// The same with AVX-512: each block is one load and two compares.
__attribute__((target("avx512f,avx512bw"))) static std::size_t skip_unmarked_avx512(std::string_view text,
                                                                                   std::size_t from)
{
    const __m512i bang = _mm512_set1_epi8('!');
    const __m512i underscore = _mm512_set1_epi8('_');
    for (; from + 64 <= text.size(); from += 64) {
        __m512i v = _mm512_loadu_si512(text.data() + from);
        if ((_mm512_cmpeq_epi8_mask(v, bang) | _mm512_cmpeq_epi8_mask(v, underscore)) != 0)
            break;
    }
    return from;
}
#endif

std::size_t find_marker_byte_scalar(std::string_view text, std::size_t from)
{
    for (; from < text.size(); ++from) {
        if (text[from] == '!' || text[from] == '_')
            return from;
    }
    return text.size();
}

// The first '!' or '_' from from on: whole blocks with the vectors, then 16
// bytes at a time, then byte by byte.
[[gnu::always_inline]] static inline std::size_t marker_byte_from(Vectors vectors, std::string_view text,
                                                                  std::size_t from)
{
#if defined(__x86_64__)
    if (vectors == Vectors::avx512)
        from = skip_unmarked_avx512(text, from);
    else if (vectors == Vectors::avx2)
        from = skip_unmarked_avx2(text, from);
    // When the skip stopped at a block with a hit, at most four of these steps reach it; otherwise
    // they shorten the tail to under 16 bytes for the scalar loop.
    if (vectors != Vectors::none) {
        const __m128i bang = _mm_set1_epi8('!');
        const __m128i underscore = _mm_set1_epi8('_');
        for (; from + 16 <= text.size(); from += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text.data() + from));
            // Bit i of the mask stands for byte i, so the count of trailing zeros is the offset of
            // the first hit.
            auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, bang), _mm_cmpeq_epi8(v, underscore))));
            if (mask != 0)
                return from + static_cast<std::size_t>(std::countr_zero(mask));
        }
    }
#else
    (void)vectors;
#endif
    return find_marker_byte_scalar(text, from);
}

std::size_t find_marker_byte_with(Vectors vectors, std::string_view text, std::size_t from)
{
    return marker_byte_from(vectors, text, from);
}

std::size_t find_marker_byte(std::string_view text, std::size_t from)
{
    return marker_byte_from(processor_vectors(), text, from);
}

// The scan takes in the byte at limit too, because the '!' of a "<!--" that begins at limit - 1
// stands there: with limit 10 and the marker at 9, the hit is at 10 and 9 is returned. A '_' at
// limit is beyond the range and is passed over.
std::size_t find_marker(std::string_view text, std::size_t limit)
{
    // "!" is the rare byte of "<!--": look for it and check the bytes around it.
    std::string_view scanned = text.substr(0, limit + 1);
    const Vectors vectors = processor_vectors();
    for (std::size_t at = marker_byte_from(vectors, scanned, 0); at < scanned.size();
         at = marker_byte_from(vectors, scanned, at + 1)) {
        if (text[at] == '!') {
            // A '!' at 0 has no byte before it in text, so it cannot complete a marker that begins
            // here.
            if (at > 0 && text.substr(at - 1).starts_with(comment_opening))
                return at - 1;
        } else if (at < limit && text.substr(at).starts_with(charset_placeholder)) {
            return at;
        }
    }
    return std::string_view::npos;
}

// With line_end at 0 no place lies inside a known line, so the first question to piece_is_clear is
// not cut short by it.
MarkerWatch watch_markers(std::string_view text, std::size_t from, std::size_t limit)
{
    return {text, limit, from, std::string_view::npos, 0, 0};
}

// piece_start counts from the beginning of the watch's text, which is why that text must begin
// with a piece.
static void note_marker(MarkerWatch &watch, std::size_t at)
{
    watch.found = at;
    watch.found_piece = piece_start(watch.text, at);
}

bool marker_begins(MarkerWatch &watch, std::size_t at)
{
    std::string_view text = watch.text.substr(at);
    if (at >= watch.limit || (!text.starts_with(comment_opening) && !text.starts_with(charset_placeholder)))
        return false;
    note_marker(watch, at);
    return true;
}

// clear_to moves only when the whole stretch up to `to` held no marker. When one is found it
// stays, and found alone stops later searches.
void look_for_markers(MarkerWatch &watch, std::size_t to)
{
    to = std::min(to, watch.limit);
    if (watch.found != std::string_view::npos || to <= watch.clear_to)
        return;
    // A "<!--" that begins just before clear_to was looked at with what came before.
    std::size_t from = watch.clear_to;
    std::size_t marker = find_marker(watch.text.substr(from), to - from);
    if (marker != std::string_view::npos)
        note_marker(watch, from + marker);
    else
        watch.clear_to = to;
}

bool piece_is_clear(MarkerWatch &watch, std::size_t at)
{
    // No search is needed when 511 bytes from `at` are already clear, or when `at` lies in a line
    // whose end is: after a first line of 80 bytes has been searched, line_end and clear_to are
    // both 80, and byte 40 is answered at once.
    if (watch.found == std::string_view::npos && at + max_piece_bytes > watch.clear_to &&
        (at >= watch.line_end || watch.line_end > watch.clear_to)) {
        // A piece ends at its line's end, and at most max_piece_bytes from where it begins.
        std::size_t reach = std::min(max_piece_bytes, watch.text.size() - at);
        const void *lf = std::memchr(watch.text.data() + at, '\n', reach);
        std::size_t end = at + reach;
        if (lf) {
            end = static_cast<std::size_t>(static_cast<const char *>(lf) - watch.text.data()) + 1;
            watch.line_end = end;
        }
        look_for_markers(watch, end);
    }
    // With the marker's piece beginning at 1022, byte 600 is still clear, while 1022 and
    // everything after it is not.
    return watch.found == std::string_view::npos || watch.found_piece > at;
}
