#include "encodings/translation.h"

#include <cstdint>
#include <cstring>

#include "encodings/letter_table.h"
#include "encodings/upper_half_lookup.h"

// An encoding of one byte a character that a reader may be sent.
static constexpr bool is_byte_target(EncodingId id)
{
    return is_byte_encoding(id) && is_reader_encoding(id);
}

static constexpr int fill_translation(TranslationMap &map, EncodingId source, EncodingId target)
{
    if (!is_byte_encoding(source) || !is_byte_target(target))
        return -1;
    for (std::size_t b = 0; b < 256; ++b)
        map[b] = b < 0x80 ? static_cast<unsigned char>(b) : ' ';
    const LetterRow &from = source_letter_row(source);
    const LetterRow &to = letter_rows[index_of(target)];
    for (std::size_t p = 0; p < letter_positions; ++p) {
        if (from[p] >= 0x80)  // plain substitutes are targets only
            map[from[p]] = to[p];
    }
    for (const ExtraLetter &letter : extra_letters_of(source))
        map[letter.byte] = letter.plain;
    return 0;
}

int build_translation(TranslationMap &map, EncodingId source, EncodingId target)
{
    return fill_translation(map, source, target);
}

// The sources of one byte a character: the eight, then windows-1252.
inline constexpr std::size_t byte_source_count = byte_encoding_count + 1;

static constexpr std::size_t byte_source_of(EncodingId source)
{
    return source == EncodingId::windows1252 ? byte_encoding_count : index_of(source);
}

// Every pair's map, immutable, shared by every request of every thread.
using TranslationMaps = std::array<std::array<TranslationMap, byte_encoding_count>, byte_source_count>;
static constexpr TranslationMaps translation_maps = [] {
    TranslationMaps maps{};
    for (std::size_t s = 0; s < byte_source_count; ++s) {
        EncodingId source = s < byte_encoding_count ? static_cast<EncodingId>(s) : EncodingId::windows1252;
        for (std::size_t t = 0; t < byte_encoding_count; ++t)
            fill_translation(maps[s][t], source, static_cast<EncodingId>(t));
    }
    return maps;
}();

const TranslationMap *conversion_for(EncodingId source, EncodingId target)
{
    if (!is_byte_encoding(source) || source == EncodingId::ascii || !is_byte_target(target) || source == target)
        return nullptr;
    return &translation_maps[byte_source_of(source)][index_of(target)];
}

int translate_text(std::span<char> text, EncodingId source, EncodingId target)
{
    if (!is_byte_encoding(source) || source == EncodingId::ascii || !is_byte_target(target))
        return -1;
    if (const TranslationMap *map = conversion_for(source, target))
        translate_bytes(*map, text.data(), text.data(), text.size());
    return 0;
}

static void translate_words(const TranslationMap &map, const char *src, char *dst, std::size_t n)
{
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    std::size_t i = 0;
    // Most of a document is below 0x80 and maps to itself: copy it a word at a time.
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, src + i, 8);
        if (word & high_bits) {
            for (std::size_t k = 0; k < 8; ++k)
                dst[i + k] = static_cast<char>(map[static_cast<unsigned char>(src[i + k])]);
        } else {
            std::memcpy(dst + i, &word, 8);
        }
        i += 8;
    }
    for (; i < n; ++i)
        dst[i] = static_cast<char>(map[static_cast<unsigned char>(src[i])]);
}

#if defined(__x86_64__)
// Maps 32 bytes at once; bytes below 0x80 keep their value.
__attribute__((target("avx2"))) static __m256i look_up_32(const UpperRows &rows, __m256i v)
{
    return _mm256_blendv_epi8(v, look_up_upper_32(rows, v), v);
}

// Maps 64 bytes at a time, skipping the lookups where all are below 0x80,
// and gives the number of bytes done. In Czech prose about one byte in ten is
// a letter above 0x80, so most blocks of 64 have some: looking up all 32 bytes
// of a vector at once costs less than looking up the letters one by one.
__attribute__((target("avx2"))) static std::size_t translate_avx2(const TranslationMap &map, const char *src,
                                                                  char *dst, std::size_t n)
{
    const UpperRows rows = upper_rows_of(map.data() + 0x80);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 32));
        if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) {
            a = look_up_32(rows, a);
            b = look_up_32(rows, b);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 32), b);
    }
    return i;
}

// With AVX-512's byte permutes the upper half is one lookup of 64 bytes in a
// table of 128, and the bytes below 0x80 are kept by the lookup's mask.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) static std::size_t
translate_avx512(const TranslationMap &map, const char *src, char *dst, std::size_t n)
{
    const __m512i low = _mm512_loadu_si512(map.data() + 0x80), high = _mm512_loadu_si512(map.data() + 0xC0);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m512i v = _mm512_loadu_si512(src + i);
        _mm512_storeu_si512(dst + i, _mm512_mask2_permutex2var_epi8(low, v, _mm512_movepi8_mask(v), high));
    }
    return i;
}
#endif

void translate_bytes(const TranslationMap &map, const char *src, char *dst, std::size_t n)
{
    translate_bytes_with(processor_vectors(), map, src, dst, n);
}

void translate_bytes_with(Vectors vectors, const TranslationMap &map, const char *src, char *dst, std::size_t n)
{
    std::size_t i = 0;
#if defined(__x86_64__)
    if (vectors == Vectors::avx512)
        i = translate_avx512(map, src, dst, n);
    else if (vectors == Vectors::avx2)
        i = translate_avx2(map, src, dst, n);
#else
    (void)vectors;
#endif
    translate_words(map, src + i, dst + i, n - i);
}
