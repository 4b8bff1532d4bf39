/*
 * Turns a site path and a layout into output paths, and decides which paths and prefixes are
 * acceptable. The render run calls outputs_of with its own layout and with the last run's, and
 * compares the strings to find stale outputs. The manifest reader checks paths and prefix here
 * before anything is removed on their word.
 */
#include "offline/layout.h"

#include <algorithm>

#include "gateway/chooser.h"
#include "gateway/document.h"
#include "offline/offline.h"

bool walkable_path(std::string_view rel)
{
    // The explicit length 2 keeps the zero byte in the set; a plain literal would end before it.
    if (rel.empty() || rel.size() > max_site_path_bytes || rel.find_first_of(std::string_view("\n\0", 2)) != rel.npos)
        return false;
    for (std::size_t at = 0;;) {
        std::size_t end = rel.find('/', at);
        std::string_view segment = rel.substr(at, end == rel.npos ? rel.npos : end - at);
        // An empty segment comes from a leading, doubled or final "/": "a/" leaves "" after its
        // slash.
        if (segment.empty() || segment[0] == '.')
            return false;
        if (end == rel.npos)
            return true;
        at = end + 1;
    }
}

bool lies_in(std::string_view path, std::string_view folder)
{
    // The byte after the folder's name must be "/", so "ab/c" is not in "a", nor is "a" itself.
    return folder.empty() || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

bool usable_prefix(std::string &prefix)
{
    // Changed in place, so read_header can compare before and after to refuse a prefix not already
    // in this form.
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    if (prefix == "/")
        prefix.clear();
    if (prefix.empty())
        return true;
    if (prefix[0] != '/')
        return false;
    // In "/a/b" the segments start at 1 and 3; the last one ends at size(), which puts at beyond
    // it and stops the loop.
    for (std::size_t at = 1; at <= prefix.size();) {
        std::size_t end = std::min(prefix.find('/', at), prefix.size());
        std::string_view segment = std::string_view(prefix).substr(at, end - at);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        at = end + 1;
    }
    return prefix.find_first_of(" \t\n\r?#%\"'<>") == std::string::npos;
}

bool is_document(std::string_view name)
{
    std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && find_extension(name.substr(dot + 1));
}

std::vector<std::string> page_gateways(const RenderLayout &layout)
{
    std::vector<std::string> gateways;
    for (EncodingId id : layout.encodings)
        gateways.push_back(gateway_name(id));
    gateways.push_back("to" + std::string(chooser_code_name) + ".exe");
    return gateways;
}

std::vector<std::string> outputs_of(std::string_view rel, SiteFileKind kind, const RenderLayout &layout)
{
    std::vector<std::string> outputs;
    if (kind == SiteFileKind::copy) {
        outputs.push_back(layout.out + "/" + std::string(rel));
        return outputs;
    }
    // A prefix that isn't empty brings its own leading "/", so none is added before it.
    for (const std::string &gateway_file : page_gateways(layout))
        outputs.push_back(layout.out + layout.script_prefix + "/" + gateway_file + "/" + std::string(rel));
    return outputs;
}
