/*
 * Streams blocks into a hash state the caller owns, which must be started first.
 */
#include "offline/content_hash.h"

void start_hash(ContentHash &hash)
{
    XXH3_128bits_reset(&hash.state);
}

void hash_bytes(ContentHash &hash, std::string_view bytes)
{
    XXH3_128bits_update(&hash.state, bytes.data(), bytes.size());
}

ContentDigest hash_value(const ContentHash &hash)
{
    // Reading the digest leaves the state unchanged, so more bytes may follow.
    XXH128_hash_t value = XXH3_128bits_digest(&hash.state);
    return {.high = value.high64, .low = value.low64};
}
