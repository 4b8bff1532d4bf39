// The record a run leaves in OUT, so that the next one renders only what
// changed: a header (the program's and the options' fingerprint, the layout)
// and a line per file of the site, in the order of the site's walk, so that
// the next run reads it alongside its own walk, one entry at a time.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "offline/content_hash.h"
#include "offline/layout.h"

inline constexpr std::string_view manifest_name = ".tessaline-render";

// A file as the last run found it.
struct SourceState {
    SiteFileKind  kind;
    std::uint64_t size;
    std::int64_t  mtime_ns;
    ContentDigest hash;  // of the content
};

struct ManifestReader {
    std::FILE   *file = nullptr;
    std::string  fingerprint;
    RenderLayout layout;            // out is not stored
    long         entries_at = 0;    // where the first entry begins
    bool         has = false;       // an entry is current
    std::string  rel;               // the current entry's path in the site
    SourceState  state{};
    bool         outdated = false;  // its pages are another build's or other options': render them again
    std::string  line;              // room for reading a line

    ManifestReader() = default;
    ManifestReader(const ManifestReader &) = delete;
    ManifestReader &operator=(const ManifestReader &) = delete;
    ~ManifestReader();
};

enum class ManifestFound {
    none,       // OUT holds no manifest
    trusted,    // every line is as a run writes it
    untrusted,  // something else: nothing it names is removed
};

// Opens OUT's manifest, reads it through to check every line, and makes its
// first entry current. Anyone who may write OUT may have written it, and what
// it names is removed: only a manifest whose header holds a usable prefix
// and known encodings, and whose every entry is a walkable path in walk
// order, is trusted.
ManifestFound open_manifest(ManifestReader &reader, const std::string &path);
// Makes the next entry current; at the end has becomes false.
void next_manifest_entry(ManifestReader &reader);
std::string manifest_header(std::string_view fingerprint, const RenderLayout &layout);
// An outdated entry's kind is written in capitals.
std::string manifest_line(std::string_view rel, const SourceState &state, bool outdated = false);
// The site's walk order: folder by folder, names in byte order, so a folder's
// files come right after its name ("a/x" before "a.b").
bool path_before(std::string_view a, std::string_view b);

// The digest as the manifest writes it, 32 hexadecimal digits, high half
// first; read back by digest_of, which also takes the 16 of an older
// manifest's hash.
std::string digest_text(const ContentDigest &digest);
bool digest_of(std::string_view text, ContentDigest &digest);

// The next tab-ended field of a manifest or result line, or false.
bool take_field(std::string_view &line, std::string_view &field);
// The whole text as a number, or false.
template <typename Number>
bool number_of(std::string_view text, Number &value, int base = 10)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}
