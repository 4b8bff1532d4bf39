// The fuzz targets' own model of UTF-8, written apart from the program's:
// sequences are judged by the code point they give, not by the ranges of
// their bytes, so that a fault in either shows as a difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "encodings/letter_table.h"
#include "encodings/registry.h"
#include "encodings/utf8.h"

// The code point of the well-formed sequence at text[at], with its length;
// length 0 when none begins there.
struct ModelCharacter {
    char32_t    code;
    std::size_t length;
};

inline ModelCharacter model_character_at(std::string_view text, std::size_t at)
{
    auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80)
        return {b, 1};
    std::size_t length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || at + length > text.size())
        return {0, 0};
    char32_t code = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80)
            return {0, 0};
        code = code << 6 | (next & 0x3F);
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {0, 0};
    return {code, length};
}

// Whether text is well-formed UTF-8 throughout.
inline bool model_well_formed(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        ModelCharacter c = model_character_at(text, at);
        if (c.length == 0)
            return false;
        at += c.length;
    }
    return true;
}

// The byte a target of one byte a character writes for a code point: its
// letter's, or a space.
inline char model_letter_byte(char32_t code, EncodingId target)
{
    for (std::size_t p = 0; p < letter_positions; ++p) {
        if (letter_code_points[p] != 0 && letter_code_points[p] == code)
            return static_cast<char>(letter_rows[index_of(target)][p]);
    }
    return ' ';
}

// Where an unfinished beginning of a well-formed sequence ends text: the
// last lead byte among its last three, followed only by continuation bytes,
// that some continuation bytes after them would make well-formed; npos when
// text does not end so.
inline std::size_t model_unfinished_tail(std::string_view text)
{
    for (std::size_t back = 1; back <= std::min<std::size_t>(text.size(), utf8_carry_bytes); ++back) {
        std::size_t at = text.size() - back;
        auto b = static_cast<unsigned char>(text[at]);
        if ((b & 0xC0) == 0x80)
            continue;
        if (b < 0xC0)
            return std::string_view::npos;
        for (char second : {'\x80', '\x90', '\xa0'}) {
            std::string tried(text.substr(at));
            tried += tried.size() == 1 ? std::string(1, second) + "\x80\x80" : std::string("\x80\x80\x80");
            ModelCharacter c = model_character_at(tried, 0);
            if (c.length > back)
                return at;
        }
        return std::string_view::npos;
    }
    return std::string_view::npos;
}

// A whole UTF-8 text as the reader gets it: each well-formed character as
// the target's byte (or itself for a UTF-8 target), every other byte as a
// space. With keep_unfinished, an unfinished beginning at the very end is
// left out instead (a later text may finish it).
inline std::string model_from_utf8(std::string_view text, EncodingId target, bool keep_unfinished = false)
{
    std::string out;
    if (keep_unfinished)
        text = text.substr(0, std::min(text.size(), model_unfinished_tail(text)));
    for (std::size_t at = 0; at < text.size();) {
        ModelCharacter c = model_character_at(text, at);
        if (c.length == 0) {
            out += ' ';
            at += 1;
        } else if (target == EncodingId::utf8) {
            out += text.substr(at, c.length);
            at += c.length;
        } else {
            out += c.code < 0x80 ? static_cast<char>(c.code) : model_letter_byte(c.code, target);
            at += c.length;
        }
    }
    return out;
}

// UTF-8 of a code point below U+10000.
inline std::string model_utf8_of(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// A text of a source encoding of one byte a character in UTF-8: each byte
// as the character the program's tables give it, or a space.
inline std::string model_to_utf8(std::string_view text, EncodingId source)
{
    std::string out;
    for (char byte : text) {
        auto b = static_cast<unsigned char>(byte);
        char32_t c = b < 0x80 ? b : character_of(b, source);
        out += b < 0x80 ? std::string(1, byte) : c == 0 ? std::string(" ") : model_utf8_of(c);
    }
    return out;
}
