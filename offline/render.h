// The pieces of tessaline render: where a page of the site goes, the record
// of what was rendered, and one page rendered through the gateway.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "offline/offline.h"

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

// The gateways a document is rendered through: one per encoding, then the
// chooser (the bar's "whichcode" link), "towhichcode.exe".
std::vector<std::string> page_gateways(const RenderLayout &layout);

// The files a site file gives, under a layout.
std::vector<std::string> outputs_of(std::string_view rel, SiteFileKind kind, const RenderLayout &layout);

// A file as the last run found it.
struct SourceState {
    SiteFileKind  kind;
    std::uint64_t size;
    std::int64_t  mtime_ns;
    std::uint64_t hash;  // of the content
};

// The record a run leaves in OUT, so that the next one renders only what changed.
struct Manifest {
    std::string                                  fingerprint;  // the program and the options
    RenderLayout                                 layout;       // out is not stored
    std::unordered_map<std::string, SourceState> files;        // by path in the site
};

inline constexpr std::string_view manifest_name = ".tessaline-render";

// Reads OUT's manifest: false when there is none or it is not one.
bool read_manifest(const std::string &path, Manifest &manifest);
std::string manifest_text_header(const Manifest &manifest);
std::string manifest_line(std::string_view rel, const SourceState &state);

// A hash of bytes, for noticing that a file's content changed.
struct ContentHash {
    std::uint64_t state = 0x243F6A8885A308D3u;
    std::uint64_t length = 0;
};
void hash_bytes(ContentHash &hash, std::string_view bytes);
std::uint64_t hash_value(const ContentHash &hash);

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
