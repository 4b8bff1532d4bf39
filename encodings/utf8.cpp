#include "encodings/utf8.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "encodings/code_pages.h"
#include "encodings/letter_table.h"
#include "encodings/upper_half_lookup.h"

static constexpr char32_t character_in(unsigned char byte, EncodingId source)
{
    if (byte < 0x80)
        return byte;
    const LetterRow &row = source_letter_row(source);
    for (std::size_t p = 0; p < letter_positions; ++p) {
        if (row[p] == byte)
            return letter_code_points[p];
    }
    for (const ExtraLetter &letter : extra_letters_of(source)) {
        if (letter.byte == byte)
            return letter.code_point;
    }
    return source_upper_half(source)[byte - 0x80];
}

char32_t character_of(unsigned char byte, EncodingId source)
{
    if (byte < 0x80)
        return byte;
    return is_byte_encoding(source) ? character_in(byte, source) : 0;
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

// The sources of one byte a character: the eight, then windows-1252.
inline constexpr std::size_t byte_source_count = byte_encoding_count + 1;

static constexpr std::size_t byte_source_of(EncodingId source)
{
    return source == EncodingId::windows1252 ? byte_encoding_count : index_of(source);
}

// Built when compiled, so that a request starts with its map ready.
static constexpr std::array<Utf8Map, byte_source_count> make_utf8_maps()
{
    std::array<Utf8Map, byte_source_count> maps{};
    for (std::size_t e = 0; e < byte_source_count; ++e) {
        EncodingId source = e < byte_encoding_count ? static_cast<EncodingId>(e) : EncodingId::windows1252;
        for (std::size_t b = 0; b < 256; ++b) {
            char32_t c = character_in(static_cast<unsigned char>(b), source);
            maps[e][b] = utf8_entry(b < 0x80 ? static_cast<char32_t>(b) : c == 0 ? U' ' : c);
        }
    }
    return maps;
}

static constexpr std::array<Utf8Map, byte_source_count> utf8_maps = make_utf8_maps();

const Utf8Map *utf8_map_for(EncodingId source)
{
    return is_byte_encoding(source) ? &utf8_maps[byte_source_of(source)] : nullptr;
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
// one byte in ten is above 0x80, too often for a branch on it, even one on
// eight bytes at a time, to be predicted. Gives the bytes written.
static std::size_t encode_bytes(const Utf8Map &map, const unsigned char *in, std::size_t n, char *out)
{
    std::size_t i = 0, o = 0;
    for (; i + 4 <= n; i += 4) {
        std::uint32_t e0 = map[in[i]], e1 = map[in[i + 1]], e2 = map[in[i + 2]], e3 = map[in[i + 3]];
        store_entry(out + o, e0);
        o += e0 >> 24;
        store_entry(out + o, e1);
        o += e1 >> 24;
        store_entry(out + o, e2);
        o += e2 >> 24;
        store_entry(out + o, e3);
        o += e3 >> 24;
    }
    for (; i < n; ++i) {
        std::uint32_t entry = map[in[i]];
        store_entry(out + o, entry);
        o += entry >> 24;
    }
    return o;
}

// What a vector loop did: the input bytes it took (whole blocks) and the
// output bytes it wrote. Both are kept in registers: a count passed by
// reference would be stored and loaded at every block, as any byte written
// through out might be it.
struct Encoded {
    std::size_t read, written;
};

#if defined(__x86_64__)
// For 32 bytes at a time, where every byte becomes one or two bytes (all of
// Czech prose; a character of three bytes sends its block to encode_bytes):
// the first and the second byte of each byte's character are looked up in
// two tables of the upper half, interleaved, and each group of eight pairs
// is squeezed by a shuffle that drops the first bytes of one-byte characters.
struct Utf8Halves {
    std::array<unsigned char, 128> lead;   // first byte of a two-byte character, 0 for one byte, FF for three
    std::array<unsigned char, 128> trail;  // its second byte, or the one byte
};

static Utf8Halves halves_of(const Utf8Map &map)
{
    Utf8Halves halves;
    for (std::size_t b = 0x80; b < 256; ++b) {
        std::uint32_t entry = map[b], length = entry >> 24;
        halves.lead[b - 0x80] = static_cast<unsigned char>(length == 1 ? 0 : length == 2 ? entry & 0xFF : 0xFF);
        halves.trail[b - 0x80] = static_cast<unsigned char>(length == 1 ? entry : entry >> 8);
    }
    return halves;
}

// For each mask of the eight bytes of a group that have a first byte: the
// shuffle that keeps, of the group's interleaved pairs, those first bytes
// and every second byte.
struct Squeeze {
    std::array<std::array<unsigned char, 16>, 256> shuffle;
};

static constexpr Squeeze make_squeeze()
{
    Squeeze squeeze{};
    for (int mask = 0; mask < 256; ++mask) {
        int at = 0;
        for (int j = 0; j < 8; ++j) {
            if (mask >> j & 1)
                squeeze.shuffle[mask][at++] = static_cast<unsigned char>(2 * j);
            squeeze.shuffle[mask][at++] = static_cast<unsigned char>(2 * j + 1);
        }
        while (at < 16)
            squeeze.shuffle[mask][at++] = 0x80;
    }
    return squeeze;
}

static constexpr Squeeze squeeze = make_squeeze();

__attribute__((target("avx2"))) static std::size_t write_group(char *out, __m128i pairs, unsigned mask)
{
    __m128i control = _mm_loadu_si128(reinterpret_cast<const __m128i *>(squeeze.shuffle[mask].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(pairs, control));
    return 8 + static_cast<std::size_t>(std::popcount(mask));
}

// Encodes whole blocks of 32 bytes.
__attribute__((target("avx2"))) static Encoded encode_avx2(const Utf8Map &map, const unsigned char *in,
                                                           std::size_t n, char *out)
{
    const Utf8Halves halves = halves_of(map);
    const UpperRows lead_rows = upper_rows_of(halves.lead.data());
    const UpperRows trail_rows = upper_rows_of(halves.trail.data());
    std::size_t i = 0, o = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        if (_mm256_movemask_epi8(v) == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), v);
            o += 32;
            continue;
        }
        __m256i lead_entry, trail_entry;
        look_up_two_32(lead_rows, trail_rows, v, lead_entry, trail_entry);
        __m256i lead = _mm256_and_si256(lead_entry, _mm256_cmpgt_epi8(_mm256_setzero_si256(), v));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(lead, _mm256_set1_epi8(static_cast<char>(0xFF)))) != 0) {
            o += encode_bytes(map, in + i, 32, out + o);
            continue;
        }
        __m256i trail = _mm256_blendv_epi8(v, trail_entry, v);
        auto leads = static_cast<unsigned>(_mm256_movemask_epi8(lead));
        __m256i low = _mm256_unpacklo_epi8(lead, trail);   // pairs of bytes 0-7 and 16-23
        __m256i high = _mm256_unpackhi_epi8(lead, trail);  // of bytes 8-15 and 24-31
        o += write_group(out + o, _mm256_castsi256_si128(low), leads & 0xFF);
        o += write_group(out + o, _mm256_castsi256_si128(high), leads >> 8 & 0xFF);
        o += write_group(out + o, _mm256_extracti128_si256(low, 1), leads >> 16 & 0xFF);
        o += write_group(out + o, _mm256_extracti128_si256(high, 1), leads >> 24);
    }
    return {i, o};
}

// Indices that lay out bytes from two vectors a and b (b's indices are 64 up):
// for `pairs`, a[32g + j] and b[32g + j] side by side; for `quads`, a[16g + j],
// b[16g + j] and two more slots for each j.
struct SlotIndices {
    std::array<std::array<unsigned char, 64>, 2> pairs;
    std::array<std::array<unsigned char, 64>, 4> quads;
    std::array<unsigned char, 64>                entry_bytes;  // the first byte of each of 32 entries, twice
};

static constexpr SlotIndices make_slot_indices()
{
    SlotIndices indices{};
    for (int g = 0; g < 2; ++g) {
        for (int j = 0; j < 32; ++j) {
            indices.pairs[g][2 * j] = static_cast<unsigned char>(32 * g + j);
            indices.pairs[g][2 * j + 1] = static_cast<unsigned char>(64 + 32 * g + j);
        }
    }
    for (int g = 0; g < 4; ++g) {
        for (int j = 0; j < 16; ++j) {
            indices.quads[g][4 * j] = static_cast<unsigned char>(16 * g + j);
            indices.quads[g][4 * j + 1] = static_cast<unsigned char>(64 + 16 * g + j);
            indices.quads[g][4 * j + 2] = static_cast<unsigned char>(16 * g + j);  // of the third bytes
            indices.quads[g][4 * j + 3] = static_cast<unsigned char>(16 * g + j);  // never kept
        }
    }
    for (int p = 0; p < 64; ++p)
        indices.entry_bytes[p] = static_cast<unsigned char>(4 * (p % 32));
    return indices;
}

alignas(64) static constexpr SlotIndices slot_indices = make_slot_indices();

// For 64 bytes at a time: the three bytes of each byte's character (a byte
// below 0x80 is its own first byte, and a byte a character does not use is
// zero, which no later byte of a character is) are looked up in three tables
// of the upper half, one permute each; they are laid out side by side, two or
// four slots a byte, and a compress keeps the slots in use.
struct Utf8Thirds {
    __m512i first[2], second[2], third[2];  // each 128 bytes: entries 0x80-0xBF, 0xC0-0xFF
};

#define TESSALINE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt")))

// Byte k (0, 1 or 2) of each of the 64 entries from `entries` on, as one
// vector: two permutes, each of 32 entries' bytes, joined.
TESSALINE_AVX512 static __m512i entry_bytes(const std::uint32_t *entries, int k)
{
    __m512i index = _mm512_add_epi8(_mm512_load_si512(slot_indices.entry_bytes.data()),
                                    _mm512_set1_epi8(static_cast<char>(k)));
    __m512i low = _mm512_permutex2var_epi8(_mm512_loadu_si512(entries), index, _mm512_loadu_si512(entries + 16));
    __m512i high = _mm512_permutex2var_epi8(_mm512_loadu_si512(entries + 32), index, _mm512_loadu_si512(entries + 48));
    return _mm512_mask_blend_epi8(0xFFFFFFFF00000000u, low, high);
}

TESSALINE_AVX512 static Utf8Thirds thirds_of(const Utf8Map &map)
{
    Utf8Thirds thirds;
    for (int half = 0; half < 2; ++half) {
        const std::uint32_t *entries = map.data() + 0x80 + 64 * half;
        thirds.first[half] = entry_bytes(entries, 0);
        thirds.second[half] = entry_bytes(entries, 1);
        thirds.third[half] = entry_bytes(entries, 2);
    }
    return thirds;
}

// Keeps the slots of `slots` that `keep` marks and stores them at out: gives
// their number. Unless `exact`, all 64 bytes are stored (the next store
// writes over those past the kept ones), which costs less than a store of
// the kept ones alone, where the room allows it.
template <bool exact>
[[gnu::always_inline]] TESSALINE_AVX512 inline static std::size_t write_slots(char *out, __m512i slots,
                                                                              __mmask64 keep)
{
    auto n = static_cast<unsigned>(_mm_popcnt_u64(keep));
    __m512i kept = _mm512_maskz_compress_epi8(keep, slots);
    if (exact)
        _mm512_mask_storeu_epi8(out, _bzhi_u64(~0ull, n), kept);
    else
        _mm512_storeu_si512(out, kept);
    return n;
}

// The slots of group g of a layout of `per` slots a byte that belong to the
// first `count` bytes of a block.
[[gnu::always_inline]] TESSALINE_AVX512 inline static __mmask64 present(unsigned count, unsigned g, unsigned per)
{
    unsigned bytes = 64 / per, from = g * bytes;
    return _bzhi_u64(~0ull, per * (count <= from ? 0 : std::min(count - from, bytes)));
}

// Encodes the first `count` (1 to 64) of the bytes v at out, without a
// branch on what they hold but the rare character of three bytes: gives the
// bytes written. Unless `exact`, it may store up to 64 bytes past them.
template <bool exact>
[[gnu::always_inline]] TESSALINE_AVX512 inline static std::size_t encode_64(const Utf8Thirds &t, __m512i v,
                                                                            char *out, unsigned count = 64)
{
    constexpr __mmask64 even_slots = 0x5555555555555555u, first_slots = 0x1111111111111111u,
                        later_slots = 0x6666666666666666u, third_slots = 0x4444444444444444u;
    __mmask64 high = _mm512_movepi8_mask(v);
    __m512i first = _mm512_mask2_permutex2var_epi8(t.first[0], v, high, t.first[1]);
    __m512i second = _mm512_maskz_permutex2var_epi8(high, t.second[0], v, t.second[1]);
    std::size_t o = 0;
    if (_mm512_cmpge_epu8_mask(first, _mm512_set1_epi8(static_cast<char>(0xE0))) == 0) {  // none of three bytes
        for (unsigned g = 0; g < 2; ++g) {
            __m512i index = _mm512_load_si512(slot_indices.pairs[g].data());
            __m512i pairs = _mm512_permutex2var_epi8(first, index, second);
            o += write_slots<exact>(out + o, pairs,
                                    (_mm512_test_epi8_mask(pairs, pairs) | even_slots) & present(count, g, 2));
        }
        return o;
    }
    __m512i third = _mm512_maskz_permutex2var_epi8(high, t.third[0], v, t.third[1]);
    for (unsigned g = 0; g < 4; ++g) {
        __m512i index = _mm512_load_si512(slot_indices.quads[g].data());
        __m512i quads = _mm512_permutex2var_epi8(first, index, second);
        quads = _mm512_mask_permutexvar_epi8(quads, third_slots, index, third);
        o += write_slots<exact>(
            out + o, quads, ((_mm512_test_epi8_mask(quads, quads) & later_slots) | first_slots) & present(count, g, 4));
    }
    return o;
}

// Encodes the text. Runs of 256 bytes all below 0x80 are copied; a branch on
// each 64 would be mispredicted in text with one letter above 0x80 in a
// hundred bytes, where half the blocks have one. The last bytes are read
// under a mask.
TESSALINE_AVX512 static Encoded encode_avx512(const Utf8Map &map, const unsigned char *in, std::size_t n,
                                              char *out)
{
    const Utf8Thirds t = thirds_of(map);
    // While a group's most (three bytes each) and a store past it fit, the
    // stores need not be exact.
    constexpr std::size_t loose_room = 256 * utf8_bytes_per_byte + 64;
    const std::size_t room = utf8_room_for(n);
    std::size_t i = 0, o = 0;
    for (; i + 256 <= n; i += 256) {
        const unsigned char *group = in + i;
        __m512i any = _mm512_or_si512(
            _mm512_or_si512(_mm512_loadu_si512(group), _mm512_loadu_si512(group + 64)),
            _mm512_or_si512(_mm512_loadu_si512(group + 128), _mm512_loadu_si512(group + 192)));
        if (_mm512_movepi8_mask(any) == 0) {
            std::memcpy(out + o, group, 256);
            o += 256;
        } else if (room - o >= loose_room) {
            for (int k = 0; k < 256; k += 64)
                o += encode_64<false>(t, _mm512_loadu_si512(group + k), out + o);
        } else {
            for (int k = 0; k < 256; k += 64)
                o += encode_64<true>(t, _mm512_loadu_si512(group + k), out + o);
        }
    }
    for (; i + 64 <= n; i += 64)
        o += encode_64<true>(t, _mm512_loadu_si512(in + i), out + o);
    if (i < n) {
        auto count = static_cast<unsigned>(n - i);
        o += encode_64<true>(t, _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, count), in + i), out + o, count);
    }
    return {n, o};
}
#endif

std::size_t encode_utf8(const Utf8Map &map, std::string_view text, char *out)
{
    return encode_utf8_with(processor_vectors(), map, text, out);
}

std::size_t encode_utf8_with(Vectors vectors, const Utf8Map &map, std::string_view text, char *out)
{
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    Encoded done{0, 0};
#if defined(__x86_64__)
    if (vectors == Vectors::avx512)
        done = encode_avx512(map, in, text.size(), out);
    else if (vectors == Vectors::avx2)
        done = encode_avx2(map, in, text.size(), out);
#else
    (void)vectors;
#endif
    return done.written + encode_bytes(map, in + done.read, text.size() - done.read, out + done.written);
}

static constexpr std::array<CodePointMap, byte_encoding_count> make_code_point_maps()
{
    std::array<CodePointMap, byte_encoding_count> maps{};
    for (std::size_t e = 0; e < byte_encoding_count; ++e) {
        maps[e].fill(' ');
        for (std::size_t p = 0; p < letter_positions; ++p) {
            if (letter_code_points[p] != 0)
                maps[e][letter_code_points[p] - letter_code_points_first] = letter_rows[e][p];
        }
    }
    return maps;
}

static constexpr std::array<CodePointMap, byte_encoding_count> code_point_maps = make_code_point_maps();

const CodePointMap *code_point_map_for(EncodingId target)
{
    return is_byte_encoding(target) && is_reader_encoding(target) ? &code_point_maps[index_of(target)] : nullptr;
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
