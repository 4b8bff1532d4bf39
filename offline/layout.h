// Where the files of a site go in OUT: a document's pages, one per gateway,
// and every other file's copy; and which paths of a site a run takes at all.
#pragma once

#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "encodings/registry.h"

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
// True when path lies in the folder ("a/b" in "a", everything in "").
bool lies_in(std::string_view path, std::string_view folder);
// A prefix is "" or begins with "/", has no empty, "." or ".." segment and no
// final "/" (one is taken off, and "/" is ""), and none of the bytes that an
// address would need to escape.
bool usable_prefix(std::string &prefix);
// True for a name the gateways serve as a document, by its extension.
bool is_document(std::string_view name);

// The gateways a document is rendered through: one per encoding, then the
// chooser (the bar's "whichcode" link), "towhichcode.exe".
std::vector<std::string> page_gateways(const RenderLayout &layout);

// The files a site file gives, under a layout.
std::vector<std::string> outputs_of(std::string_view rel, SiteFileKind kind, const RenderLayout &layout);
