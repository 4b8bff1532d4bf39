#include "offline/manifest.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "offline/offline.h"

std::string manifest_header(std::string_view fingerprint, const RenderLayout &layout)
{
    std::string text = "tessaline render manifest 3\nfingerprint ";
    text.append(fingerprint).append("\nprefix ").append(layout.script_prefix);
    text.append("\nencodings");
    for (EncodingId id : layout.encodings)
        text.append(" ").append(labels_of(id).code_name);
    return text.append("\n");
}

std::string manifest_line(std::string_view rel, const SourceState &state, bool outdated)
{
    char kind = static_cast<char>(state.kind);
    std::array<char, 96> fields;
    int n = std::snprintf(fields.data(), fields.size(), "%c\t%llu\t%lld\t%s\t",
                          outdated ? kind - 'a' + 'A' : kind, static_cast<unsigned long long>(state.size),
                          static_cast<long long>(state.mtime_ns), digest_text(state.hash).c_str());
    return std::string(fields.data(), static_cast<std::size_t>(n)).append(rel).append("\n");
}

std::string digest_text(const ContentDigest &digest)
{
    std::array<char, 33> text;
    std::snprintf(text.data(), text.size(), "%016llx%016llx", static_cast<unsigned long long>(digest.high),
                  static_cast<unsigned long long>(digest.low));
    return text.data();
}

bool digest_of(std::string_view text, ContentDigest &digest)
{
    constexpr std::size_t half = 16;  // hexadecimal digits
    if (text.empty() || text.size() > 2 * half)
        return false;
    std::size_t split = text.size() > half ? text.size() - half : 0;
    digest.high = 0;
    return (split == 0 || number_of(text.substr(0, split), digest.high, 16)) &&
           number_of(text.substr(split), digest.low, 16);
}

bool path_before(std::string_view a, std::string_view b)
{
    auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return rank(a[i]) < rank(b[i]);
    }
    return a.size() < b.size();
}

bool take_field(std::string_view &line, std::string_view &field)
{
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos)
        return false;
    field = line.substr(0, tab);
    line.remove_prefix(tab + 1);
    return true;
}

// One line without its line feed into reader.line: false at the end.
static bool read_line(ManifestReader &reader)
{
    reader.line.clear();
    for (int c; (c = std::getc(reader.file)) != EOF;) {
        if (c == '\n')
            return true;
        reader.line += static_cast<char>(c);
    }
    return false;  // a line without its line feed is not a whole one
}

ManifestReader::~ManifestReader()
{
    if (file)
        std::fclose(file);
}

// Reads the next line as the entry after the current one: false at the end,
// or at a line that is not an entry or not in walk order after it.
static bool read_entry(ManifestReader &reader)
{
    if (!read_line(reader))
        return false;
    std::string_view line = reader.line, kind, size, mtime, hash;
    SourceState state{};
    if (!take_field(line, kind) || !take_field(line, size) || !take_field(line, mtime) ||
        !take_field(line, hash) || kind.size() != 1 || !number_of(size, state.size) ||
        !number_of(mtime, state.mtime_ns) || !digest_of(hash, state.hash) || !walkable_path(line) ||
        (reader.has && !path_before(reader.rel, line)))
        return false;
    bool outdated = kind[0] == 'D' || kind[0] == 'C';
    char letter = outdated ? static_cast<char>(kind[0] - 'A' + 'a') : kind[0];
    if (letter != static_cast<char>(SiteFileKind::document) && letter != static_cast<char>(SiteFileKind::copy))
        return false;
    state.kind = static_cast<SiteFileKind>(letter);
    reader.rel.assign(line);
    reader.state = state;
    reader.outdated = outdated;
    return true;
}

void next_manifest_entry(ManifestReader &reader)
{
    reader.has = reader.file && read_entry(reader);
}

// The header's lines: the format, the fingerprint, a prefix as the command
// line would take it, and one or more known encodings.
static bool read_header(ManifestReader &reader)
{
    auto field = [&reader](std::string_view name, std::string &value) {
        if (!read_line(reader) || !reader.line.starts_with(name))
            return false;
        value = reader.line.substr(name.size());
        return true;
    };
    std::string version, names;
    // A manifest of version 2 differs only in its shorter hash, which no file matches now.
    if (!field("tessaline render manifest ", version) || (version != "2" && version != "3") ||
        !field("fingerprint ", reader.fingerprint) || !field("prefix ", reader.layout.script_prefix) ||
        !field("encodings ", names))
        return false;
    std::string prefix = reader.layout.script_prefix;
    if (!usable_prefix(prefix) || prefix != reader.layout.script_prefix)
        return false;
    std::replace(names.begin(), names.end(), ' ', ',');
    std::string bad;
    reader.layout.encodings = encodings_named(names, bad);
    return !reader.layout.encodings.empty();
}

ManifestFound open_manifest(ManifestReader &reader, const std::string &path)
{
    reader.file = std::fopen(path.c_str(), "re");
    if (!reader.file)
        return errno == ENOENT ? ManifestFound::none : ManifestFound::untrusted;
    reader.has = false;
    if (!read_header(reader))
        return ManifestFound::untrusted;
    reader.entries_at = std::ftell(reader.file);
    do
        next_manifest_entry(reader);
    while (reader.has);
    // Read to its end, and not stopped by a line that is no entry or cut short.
    if (!std::feof(reader.file) || std::ferror(reader.file) || !reader.line.empty() || reader.entries_at < 0 ||
        std::fseek(reader.file, reader.entries_at, SEEK_SET) != 0)
        return ManifestFound::untrusted;
    next_manifest_entry(reader);
    return ManifestFound::trusted;
}
