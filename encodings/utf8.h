// UTF-8 out of and into the encodings of one byte a character. Out, each
// byte becomes its character's bytes (the output grows); in, each character
// becomes one byte, so the output never outgrows the input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encodings/registry.h"
#include "encodings/vectors.h"

// --- UTF-8 out ---

// What each byte of a source encoding becomes: its character's UTF-8 bytes
// in the low three bytes, first byte lowest, and their number in the top byte.
using Utf8Map = std::array<std::uint32_t, 256>;

// The most bytes one source byte becomes; every character the maps hold lies
// below U+10000.
inline constexpr std::size_t utf8_bytes_per_byte = 3;

// The character a byte of a source encoding stands for: the letter of the
// letter table, else the published code page's character, else 0 (the byte
// has none and becomes a space). Bytes below 0x80 stand for themselves.
char32_t character_of(unsigned char byte, EncodingId source);

// The map for a source encoding of one byte a character, built when
// compiled; null for UTF-8 or none.
const Utf8Map *utf8_map_for(EncodingId source);

// Room out must have for encode_utf8 of n bytes: it stores four bytes at a
// time, the last of them past the output's end.
constexpr std::size_t utf8_room_for(std::size_t n) { return utf8_bytes_per_byte * n + 1; }

// Writes text as UTF-8 into out: gives the number of bytes written. The
// first uses the processor's widest vectors, the second the ones given
// (none: bytes alone; only those the processor has), so that each loop can
// be checked against the others.
std::size_t encode_utf8(const Utf8Map &map, std::string_view text, char *out);
std::size_t encode_utf8_with(Vectors vectors, const Utf8Map &map, std::string_view text, char *out);

// --- UTF-8 in ---

// The bytes of a sequence that a text ended in, kept until the next text
// completes or breaks it.
inline constexpr std::size_t utf8_carry_bytes = 3;

struct Utf8Carry {
    std::uint8_t                                held;   // bytes waiting in bytes
    std::array<unsigned char, utf8_carry_bytes> bytes;  // a well-formed sequence's first bytes
};

// The characters of the letter table all lie in this range of code points.
inline constexpr char32_t letter_code_points_first = 0xC0;
inline constexpr char32_t letter_code_points_end = 0x180;

// What each character of that range becomes in a target of one byte a
// character: its letter's byte (or plain substitute), or a space.
using CodePointMap = std::array<unsigned char, letter_code_points_end - letter_code_points_first>;

// The map for a target of one byte a character, built when compiled; null for
// UTF-8 (sequences are kept as they are), none or windows-1252 (never a target).
const CodePointMap *code_point_map_for(EncodingId target);

// The length of the well-formed sequence that begins bytes (1 for a byte
// below 0x80); 0 when all available bytes are a well-formed sequence's
// beginning but too few for it; -1 when the first byte begins none.
int utf8_sequence_length(const unsigned char *bytes, std::size_t available);

// Writes text, decoded as UTF-8 after the carry's bytes, into out: each
// well-formed sequence as the map's byte for its character (or as itself for
// a null map), each byte not in one as a space. An unfinished sequence at the
// end goes into the carry. out has room for text.size() + carry.held bytes;
// gives the number of bytes written.
std::size_t decode_utf8(std::string_view text, char *out, Utf8Carry &carry, const CodePointMap *map);

// Writes each byte the carry holds as a space into out (room for
// utf8_carry_bytes) and empties it: gives the number written.
std::size_t flush_utf8_carry(Utf8Carry &carry, char *out);
