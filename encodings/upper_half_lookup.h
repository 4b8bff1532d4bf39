// Looking up 32 bytes of the upper half (0x80-0xFF) of a 128-byte table at
// once with AVX2, for the translation and for UTF-8 out.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

// The table as eight rows of 16 bytes, each row xor-ed with the one before
// it, for look_up_upper_32.
struct UpperRows {
    __m256i row[8];
};

__attribute__((target("avx2"))) inline UpperRows upper_rows_of(const unsigned char *upper_half)
{
    UpperRows rows;
    __m128i previous = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k) {
        __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i *>(upper_half + 16 * k));
        rows.row[k] = _mm256_broadcastsi128_si256(_mm_xor_si128(row, previous));
        previous = row;
    }
    return rows;
}

// The entry of each byte of 0x80 and above (other bytes get no meaningful
// value). For such a byte b, x = b - 0x80 lies in row h = x / 16. Shuffle k
// looks up x - 16k, whose top bit is clear (a real lookup of x's low four
// bits) for k up to h and set (a zero) above it, so the xor of all eight
// gives the entry of row h.
__attribute__((target("avx2"))) inline __m256i look_up_upper_32(const UpperRows &rows, __m256i v)
{
    __m256i x = _mm256_xor_si256(v, _mm256_set1_epi8(static_cast<char>(0x80)));
    __m256i entry = _mm256_shuffle_epi8(rows.row[0], x);
    for (int k = 1; k < 8; ++k) {
        x = _mm256_sub_epi8(x, _mm256_set1_epi8(16));
        entry = _mm256_xor_si256(entry, _mm256_shuffle_epi8(rows.row[k], x));
    }
    return entry;
}

// The same lookup in two tables at once, sharing the steps through the rows.
__attribute__((target("avx2"))) inline void look_up_two_32(const UpperRows &a_rows, const UpperRows &b_rows,
                                                           __m256i v, __m256i &a, __m256i &b)
{
    __m256i x = _mm256_xor_si256(v, _mm256_set1_epi8(static_cast<char>(0x80)));
    a = _mm256_shuffle_epi8(a_rows.row[0], x);
    b = _mm256_shuffle_epi8(b_rows.row[0], x);
    for (int k = 1; k < 8; ++k) {
        x = _mm256_sub_epi8(x, _mm256_set1_epi8(16));
        a = _mm256_xor_si256(a, _mm256_shuffle_epi8(a_rows.row[k], x));
        b = _mm256_xor_si256(b, _mm256_shuffle_epi8(b_rows.row[k], x));
    }
}
#endif
