#include "encodings/utf8.h"

#include <bit>
#include <cstring>

#include "encodings/code_pages.h"
#include "encodings/letter_table.h"

char32_t character_of(unsigned char byte, EncodingId source)
{
    if (byte < 0x80)
        return byte;
    if (!is_byte_encoding(source))
        return 0;
    const LetterRow &row = letter_rows[index_of(source)];
    for (std::size_t p = 0; p < letter_positions; ++p) {
        if (row[p] == byte)
            return letter_code_points[p];
    }
    const UpperHalf *page = published_upper_halves[index_of(source)];
    return page ? (*page)[byte - 0x80] : 0;
}

// A character below U+10000 as its UTF-8 bytes and their number.
static constexpr std::uint32_t utf8_entry(char32_t c)
{
    if (c < 0x80)
        return c | 1u << 24;
    if (c < 0x800)
        return (0xC0 | c >> 6) | (0x80 | (c & 0x3F)) << 8 | 2u << 24;
    return (0xE0 | c >> 12) | (0x80 | (c >> 6 & 0x3F)) << 8 | (0x80 | (c & 0x3F)) << 16 | 3u << 24;
}

const Utf8Map *utf8_map_for(EncodingId source)
{
    static Utf8Map map;
    static EncodingId built_for = EncodingId::none;
    if (!is_byte_encoding(source))
        return nullptr;
    if (built_for != source) {
        for (std::size_t b = 0; b < 256; ++b) {
            char32_t c = character_of(static_cast<unsigned char>(b), source);
            map[b] = utf8_entry(b < 0x80 ? b : c == 0 ? U' ' : c);  // a zero byte stays
        }
        built_for = source;
    }
    return &map;
}

// Stores an entry's four bytes at out; only the first (entry >> 24) count.
static inline void store_entry(char *out, std::uint32_t entry)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &entry, 4);
    } else {
        out[0] = static_cast<char>(entry);
        out[1] = static_cast<char>(entry >> 8);
        out[2] = static_cast<char>(entry >> 16);
    }
}

// Every byte is looked up and stored without a branch: in Czech prose about
// one byte in ten is above 0x80, too often for a branch on it to be
// predicted, while eight bytes below 0x80 in a row are copied at once.
std::size_t encode_utf8(const Utf8Map &map, std::string_view text, char *out)
{
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0, o = 0;
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, in + i, 8);
        if (!(word & high_bits)) {
            std::memcpy(out + o, &word, 8);
            i += 8;
            o += 8;
            continue;
        }
        for (std::size_t k = 0; k < 8; ++k) {
            std::uint32_t entry = map[in[i + k]];
            store_entry(out + o, entry);
            o += entry >> 24;
        }
        i += 8;
    }
    for (; i < n; ++i) {
        std::uint32_t entry = map[in[i]];
        store_entry(out + o, entry);
        o += entry >> 24;
    }
    return o;
}

const CodePointMap *code_point_map_for(EncodingId target)
{
    static CodePointMap map;
    static EncodingId built_for = EncodingId::none;
    if (!is_byte_encoding(target))
        return nullptr;
    if (built_for != target) {
        map.fill(' ');
        const LetterRow &row = letter_rows[index_of(target)];
        for (std::size_t p = 0; p < letter_positions; ++p) {
            if (letter_code_points[p] != 0)
                map[letter_code_points[p] - letter_code_points_first] = row[p];
        }
        built_for = target;
    }
    return &map;
}

int utf8_sequence_length(const unsigned char *bytes, std::size_t available)
{
    const unsigned char lead = bytes[0];
    if (lead < 0x80)
        return 1;
    // The second byte's range is narrower after E0 (no overlong form), ED
    // (no surrogate), F0 (no overlong form) and F4 (nothing above U+10FFFF).
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return -1;  // a continuation byte, C0, C1 or F5 to FF
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= available)
            return 0;
        if (bytes[k] < low || bytes[k] > high)
            return -1;
        low = 0x80;
        high = 0xBF;
    }
    return static_cast<int>(length);
}

static char32_t code_point_of(const unsigned char *bytes, int length)
{
    static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = bytes[0] & lead_bits[length];
    for (int k = 1; k < length; ++k)
        c = c << 6 | (bytes[k] & 0x3F);
    return c;
}

// Writes the well-formed sequence of length bytes: gives the bytes written.
static std::size_t write_character(const unsigned char *bytes, int length, char *out, const CodePointMap *map)
{
    if (!map) {
        std::memcpy(out, bytes, static_cast<std::size_t>(length));
        return static_cast<std::size_t>(length);
    }
    char32_t c = code_point_of(bytes, length);
    bool in_table = c >= letter_code_points_first && c < letter_code_points_end;
    *out = static_cast<char>(in_table ? (*map)[c - letter_code_points_first] : ' ');
    return 1;
}

// Decodes the carried sequence on with the first bytes of text: gives the
// number of text's bytes it took; the carry then holds what is still
// unfinished (text was too short), or nothing.
static std::size_t finish_carried(std::string_view text, char *out, std::size_t &written, Utf8Carry &carry,
                                  const CodePointMap *map)
{
    std::array<unsigned char, utf8_carry_bytes + 4> joined;
    const std::size_t held = carry.held;
    const std::size_t taken = std::min<std::size_t>(text.size(), 4);
    std::memcpy(joined.data(), carry.bytes.data(), held);
    std::memcpy(joined.data() + held, text.data(), taken);
    const std::size_t size = held + taken;
    std::size_t at = 0;
    while (at < held) {
        int length = utf8_sequence_length(joined.data() + at, size - at);
        if (length == 0) {  // all of text is used and the sequence is still unfinished
            carry.held = static_cast<std::uint8_t>(size - at);
            std::memmove(carry.bytes.data(), joined.data() + at, carry.held);
            return taken;
        }
        if (length < 0) {
            out[written++] = ' ';
            at += 1;
        } else {
            written += write_character(joined.data() + at, length, out + written, map);
            at += static_cast<std::size_t>(length);
        }
    }
    carry.held = 0;
    return at - held;
}

std::size_t decode_utf8(std::string_view text, char *out, Utf8Carry &carry, const CodePointMap *map)
{
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    std::size_t o = 0;
    std::size_t i = carry.held ? finish_carried(text, out, o, carry, map) : 0;
    if (carry.held)
        return o;
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    while (i < n) {
        if (in[i] < 0x80) {
            std::uint64_t word;
            while (i + 8 <= n && (std::memcpy(&word, in + i, 8), !(word & high_bits))) {
                std::memcpy(out + o, &word, 8);
                i += 8;
                o += 8;
            }
            while (i < n && in[i] < 0x80)
                out[o++] = static_cast<char>(in[i++]);
            continue;
        }
        int length = utf8_sequence_length(in + i, n - i);
        if (length == 0) {
            carry.held = static_cast<std::uint8_t>(n - i);
            std::memcpy(carry.bytes.data(), in + i, carry.held);
            break;
        }
        if (length < 0) {
            out[o++] = ' ';
            i += 1;
        } else {
            o += write_character(in + i, length, out + o, map);
            i += static_cast<std::size_t>(length);
        }
    }
    return o;
}

std::size_t flush_utf8_carry(Utf8Carry &carry, char *out)
{
    std::size_t n = carry.held;
    std::memset(out, ' ', n);
    carry.held = 0;
    return n;
}
