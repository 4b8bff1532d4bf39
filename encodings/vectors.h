// The vector instructions the encodings' loops may use, chosen once at run
// time from what the processor has.
#pragma once

#include <cstdint>

enum class Vectors : std::uint8_t {
    none,    // words and bytes alone
    avx2,    // 32 bytes at a time, tables of 16 entries
    avx512,  // 64 bytes at a time, tables of 128 entries (byte permutes and compress: VBMI, VBMI2, BW)
};

// The widest this processor has, found at the first call.
inline Vectors processor_vectors()
{
    static const Vectors widest = [] {
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
            __builtin_cpu_supports("avx512vbmi2"))
            return Vectors::avx512;
        if (__builtin_cpu_supports("avx2"))
            return Vectors::avx2;
#endif
        return Vectors::none;
    }();
    return widest;
}
