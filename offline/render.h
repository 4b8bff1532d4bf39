// The pieces of tessaline render: where a page of the site goes, the record
// of what was rendered, and one page rendered through the gateway.
#pragma once

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "offline/offline.h"

#define XXH_STATIC_LINKING_ONLY  // the streaming state as a record of its own, not allocated
#include <xxhash.h>

// What a file of the site becomes.
enum class SiteFileKind : char {
    document = 'd',  // rendered through every gateway
    copy     = 'c',  // copied once, where the gateway's redirect sends readers
};

// Where the pages of a run go; two runs with equal layouts write the same paths.
struct RenderLayout {
    std::string             out;            // the output folder
    std::string             script_prefix;  // "/cgi-bin", or "" for the top
    std::vector<EncodingId> encodings;
};

// A site's path is left out of a run when longer than this: its manifest
// line and its worker's report must each fit one pipe write.
inline constexpr std::size_t max_site_path_bytes = PIPE_BUF / 2;

// True for a path the walk of a site can give: below the site, no empty
// segment, none beginning with "." (".." among them), no line feed or zero
// byte, and not too long.
bool walkable_path(std::string_view rel);
// True when path lies in the folder rel ("a/b" in "a", everything in "").
bool lies_in(std::string_view path, std::string_view folder);
// A prefix is "" or begins with "/", has no empty, "." or ".." segment and no
// final "/" (one is taken off, and "/" is ""), and none of the bytes that an
// address would need to escape.
bool usable_prefix(std::string &prefix);

// The gateways a document is rendered through: one per encoding, then the
// chooser (the bar's "whichcode" link), "towhichcode.exe".
std::vector<std::string> page_gateways(const RenderLayout &layout);

// The files a site file gives, under a layout.
std::vector<std::string> outputs_of(std::string_view rel, SiteFileKind kind, const RenderLayout &layout);

// A hash of a file's content, for noticing an edit that kept its size and
// modification time: XXH3's 128 bits, high half first as it is written.
struct ContentDigest {
    std::uint64_t high;
    std::uint64_t low;
    bool operator==(const ContentDigest &) const = default;
};

// A file as the last run found it.
struct SourceState {
    SiteFileKind  kind;
    std::uint64_t size;
    std::int64_t  mtime_ns;
    ContentDigest hash;  // of the content
};

// The record a run leaves in OUT, so that the next one renders only what
// changed: a header (the program's and the options' fingerprint, the layout)
// and a line per file of the site, in the order of the site's walk, so that
// the next run reads it alongside its own walk, one entry at a time.
inline constexpr std::string_view manifest_name = ".tessaline-render";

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
// The next tab-ended field of a manifest or result line, or false.
bool take_field(std::string_view &line, std::string_view &field);
// The whole text as a number, or false.
template <typename Number>
bool number_of(std::string_view text, Number &value, int base = 10)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// The digest as the manifest writes it, 32 hexadecimal digits; read back by
// digest_of, which also takes the 16 of an older manifest's hash.
std::string digest_text(const ContentDigest &digest);
bool digest_of(std::string_view text, ContentDigest &digest);

// The hash of bytes that arrive block by block.
struct ContentHash {
    XXH3_state_t state;
};
void start_hash(ContentHash &hash);
void hash_bytes(ContentHash &hash, std::string_view bytes);
ContentDigest hash_value(const ContentHash &hash);

// What rendering one page came to.
enum class PageOutcome {
    written,       // the page is in place
    not_document,  // the gateway answered with a status (not found, redirect)
    write_failed,  // the output could not be written (errno kept)
};

// Renders the site file rel through one gateway (named as page_gateways
// names it) into its file under the layout. A folder's default.htm is the
// folder's page.
PageOutcome render_page(const std::string &site, std::string_view rel, const std::string &gateway_file,
                        const RenderLayout &layout, int &error);
