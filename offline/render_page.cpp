#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include "gateway/chooser.h"
#include "gateway/gateway.h"
#include "offline/atomic_file.h"
#include "offline/render.h"
#include "request/output.h"
#include "request/request.h"

// The largest response header kept while looking for its end; the gateway's
// documents have one short line.
inline constexpr std::size_t max_header_bytes = 4096;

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
    for (const std::string &gateway_file : page_gateways(layout))
        outputs.push_back(layout.out + layout.script_prefix + "/" + gateway_file + "/" + std::string(rel));
    return outputs;
}

// --- the manifest ---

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

bool walkable_path(std::string_view rel)
{
    if (rel.empty() || rel.size() > max_site_path_bytes || rel.find_first_of(std::string_view("\n\0", 2)) != rel.npos)
        return false;
    for (std::size_t at = 0;;) {
        std::size_t end = rel.find('/', at);
        std::string_view segment = rel.substr(at, end == rel.npos ? rel.npos : end - at);
        if (segment.empty() || segment[0] == '.')
            return false;
        if (end == rel.npos)
            return true;
        at = end + 1;
    }
}

bool lies_in(std::string_view path, std::string_view folder)
{
    return folder.empty() || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

bool usable_prefix(std::string &prefix)
{
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    if (prefix == "/")
        prefix.clear();
    if (prefix.empty())
        return true;
    if (prefix[0] != '/')
        return false;
    for (std::size_t at = 1; at <= prefix.size();) {
        std::size_t end = std::min(prefix.find('/', at), prefix.size());
        std::string_view segment = std::string_view(prefix).substr(at, end - at);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        at = end + 1;
    }
    return prefix.find_first_of(" \t\n\r?#%\"'<>") == std::string::npos;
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

// --- content hash ---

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
    XXH128_hash_t value = XXH3_128bits_digest(&hash.state);
    return {value.high64, value.low64};
}

// --- one page ---

// The body of the gateway's response goes into the page's file; its header
// is read only to tell a document from a redirect or "Not Found".
struct PageSink {
    int         fd;
    int         error;
    bool        in_header;
    bool        status;  // the header holds a Status line
    std::string header;
};

static bool write_page(void *target, const char *bytes, std::size_t n)
{
    auto *sink = static_cast<PageSink *>(target);
    if (sink->in_header) {
        std::size_t kept = sink->header.size();
        sink->header.append(bytes, std::min(n, max_header_bytes));
        std::size_t end = sink->header.find("\n\n");
        if (end == std::string::npos) {
            if (sink->header.size() >= max_header_bytes)
                sink->status = true;  // no header of a document is this long
            return !sink->status;
        }
        sink->in_header = false;
        sink->status = sink->header.starts_with("Status:") || sink->header.find("\nStatus:") < end;
        if (sink->status)
            return false;
        std::size_t body = end + 2 - kept;
        bytes += body;
        n -= body;
    }
    if (sink->status)
        return false;
    if (!write_fully(sink->fd, bytes, n)) {
        sink->error = errno;
        return false;
    }
    return true;
}

// The request a web server would make for the page, as "NAME=value" texts.
struct PageRequest {
    std::array<std::string, 10> texts;
    std::array<char *, 11>      params;
};

static void make_request(PageRequest &request, const std::string &site, std::string_view rel,
                         const std::string &script_name)
{
    // A folder's default.htm is asked for as the folder, as a reader does.
    constexpr std::string_view folder_page = "default.htm";
    bool folder = rel == folder_page || (rel.ends_with(folder_page) && rel[rel.size() - folder_page.size() - 1] == '/');
    std::string_view path = folder ? rel.substr(0, rel.size() - folder_page.size()) : rel;
    auto named = [](std::string_view name, std::string_view value, std::string_view more = {}) {
        return std::string(name).append(value).append(more);
    };
    request.texts = {"GATEWAY_INTERFACE=CGI/1.1",
                     "SERVER_PROTOCOL=HTTP/1.1",
                     "SERVER_SOFTWARE=tessaline-render",
                     "SERVER_NAME=localhost",
                     "SERVER_PORT=80",
                     "REQUEST_METHOD=GET",
                     named("SCRIPT_NAME=", script_name),
                     named("PATH_INFO=/", path),
                     named("PATH_TRANSLATED=", site + "/", path),
                     named("DOCUMENT_ROOT=", site)};
    for (std::size_t i = 0; i < request.texts.size(); ++i)
        request.params[i] = request.texts[i].data();
    request.params.back() = nullptr;
}

// Makes the page's folder; the last one made is remembered, since pages of
// one folder come one after another.
static bool make_folder_of(const std::string &file, int &error)
{
    static std::string made;
    std::string folder = file.substr(0, file.rfind('/'));
    if (folder == made)
        return true;
    std::error_code failure;
    std::filesystem::create_directories(folder, failure);
    if (failure) {
        error = failure.value();
        return false;
    }
    made = folder;
    return true;
}

PageOutcome render_page(const std::string &site, std::string_view rel, const std::string &gateway_file,
                        const RenderLayout &layout, int &error)
{
    std::string script_name = layout.script_prefix + "/" + gateway_file;
    std::string path = layout.out + script_name + "/" + std::string(rel);
    error = 0;
    if (!make_folder_of(path, error))
        return PageOutcome::write_failed;
    AtomicFile file;
    if (!open_atomic(file, path, new_file_mode())) {
        error = file.error;
        return PageOutcome::write_failed;
    }
    static PageRequest request;
    make_request(request, site, rel, script_name);
    PageSink sink{file.fd, 0, true, false, {}};
    request_params = request.params.data();
    output_to(write_page, &sink);
    static char program[] = "tessaline";
    static char *argv[] = {program, nullptr};
    serve_request(1, argv);
    request_params = nullptr;
    if (sink.status || sink.in_header)
        return PageOutcome::not_document;  // the file abandons its temporary name
    if (request_output.failed || sink.error) {
        error = sink.error ? sink.error : EIO;
        return PageOutcome::write_failed;
    }
    if (!commit_atomic(file, false)) {
        error = errno;
        return PageOutcome::write_failed;
    }
    return PageOutcome::written;
}
