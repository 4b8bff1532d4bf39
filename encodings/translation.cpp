#include "encodings/translation.h"

#include <cstring>

#include "encodings/letter_table.h"

TranslationMap translation_map{};
std::int16_t cached_source = -1;
std::int16_t cached_target = -1;

int build_translation(EncodingId source, EncodingId target)
{
    if (source == EncodingId::none || target == EncodingId::none)
        return -1;
    for (std::size_t b = 0; b < 256; ++b)
        translation_map[b] = b < 0x80 ? static_cast<unsigned char>(b) : ' ';
    const LetterRow &from = letter_rows[index_of(source)];
    const LetterRow &to = letter_rows[index_of(target)];
    for (std::size_t p = 0; p < letter_positions; ++p) {
        if (from[p] >= 0x80)  // plain substitutes are targets only
            translation_map[from[p]] = to[p];
    }
    cached_source = static_cast<std::int16_t>(source);
    cached_target = static_cast<std::int16_t>(target);
    return 0;
}

const TranslationMap *conversion_for(EncodingId source, EncodingId target)
{
    if (source == EncodingId::none || source == EncodingId::ascii || target == EncodingId::none ||
        source == target)
        return nullptr;
    if (cached_source != static_cast<std::int16_t>(source) ||
        cached_target != static_cast<std::int16_t>(target))
        build_translation(source, target);
    return &translation_map;
}

int translate_text(std::span<char> text, EncodingId source, EncodingId target)
{
    if (source == EncodingId::none || source == EncodingId::ascii || target == EncodingId::none)
        return -1;
    if (const TranslationMap *map = conversion_for(source, target))
        translate_bytes(*map, text.data(), text.data(), text.size());
    return 0;
}

void translate_bytes(const TranslationMap &map, const char *src, char *dst, std::size_t n)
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
