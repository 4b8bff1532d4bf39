// The hash by which a run tells that a file's content changed although its
// size and modification time did not: XXH3's 128 bits, from libxxhash.
#pragma once

#include <cstdint>
#include <string_view>

#define XXH_STATIC_LINKING_ONLY  // the streaming state as a record of its own, not allocated
#include <xxhash.h>

struct ContentDigest {
    std::uint64_t high;
    std::uint64_t low;
    bool operator==(const ContentDigest &) const = default;
};

// The hash of bytes that arrive block by block.
struct ContentHash {
    XXH3_state_t state;
};

void start_hash(ContentHash &hash);
void hash_bytes(ContentHash &hash, std::string_view bytes);
ContentDigest hash_value(const ContentHash &hash);
