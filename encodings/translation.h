// Byte-for-byte conversion of Czech and Slovak letters between encodings.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "encodings/registry.h"
#include "encodings/vectors.h"

// Replacement of every source byte for one ordered pair of encodings.
using TranslationMap = std::array<unsigned char, 256>;

// Fills map for the pair: 0, or -1 (map untouched) when either is none or UTF-8.
int build_translation(TranslationMap &map, EncodingId source, EncodingId target);

// The map that converts source into target, one of the maps of every pair
// built when the program was compiled; null when no byte changes (same
// encodings) or the call is refused (ASCII, none or UTF-8 as source, none,
// UTF-8 or windows-1252 as target: UTF-8 changes lengths, and windows-1252
// is only read).
const TranslationMap *conversion_for(EncodingId source, EncodingId target);

// Converts text in place: 0 done or nothing to do, -1 refused (as for
// conversion_for; the text is then unchanged).
int translate_text(std::span<char> text, EncodingId source, EncodingId target);

// Writes map[src[i]] to dst[i] for n bytes; src and dst may be the same. The
// map leaves every byte below 0x80 as it is. The first uses the processor's
// widest vectors, the second the ones given (none: words alone; only those
// the processor has), so that each loop can be checked against the others.
void translate_bytes(const TranslationMap &map, const char *src, char *dst, std::size_t n);
void translate_bytes_with(Vectors vectors, const TranslationMap &map, const char *src, char *dst, std::size_t n);
