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

std::string manifest_text_header(const Manifest &manifest)
{
    std::string text = "tessaline render manifest 1\nfingerprint ";
    text.append(manifest.fingerprint).append("\nprefix ").append(manifest.layout.script_prefix);
    text.append("\nencodings");
    for (EncodingId id : manifest.layout.encodings)
        text.append(" ").append(labels_of(id).code_name);
    return text.append("\n");
}

std::string manifest_line(std::string_view rel, const SourceState &state)
{
    std::array<char, 96> fields;
    int n = std::snprintf(fields.data(), fields.size(), "%c\t%llu\t%lld\t%016llx\t", static_cast<char>(state.kind),
                          static_cast<unsigned long long>(state.size), static_cast<long long>(state.mtime_ns),
                          static_cast<unsigned long long>(state.hash));
    return std::string(fields.data(), static_cast<std::size_t>(n)) + std::string(rel) + "\n";
}

// The next tab-ended field of line, or false.
static bool take_field(std::string_view &line, std::string_view &field)
{
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos)
        return false;
    field = line.substr(0, tab);
    line.remove_prefix(tab + 1);
    return true;
}

template <typename Number>
static bool number_of(std::string_view text, Number &value, int base = 10)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

static bool read_manifest_entry(std::string_view line, Manifest &manifest)
{
    std::string_view kind, size, mtime, hash;
    if (!take_field(line, kind) || !take_field(line, size) || !take_field(line, mtime) ||
        !take_field(line, hash) || line.empty() || kind.size() != 1 || (kind[0] != 'd' && kind[0] != 'c'))
        return false;
    SourceState state{static_cast<SiteFileKind>(kind[0]), 0, 0, 0};
    if (!number_of(size, state.size) || !number_of(mtime, state.mtime_ns) || !number_of(hash, state.hash, 16))
        return false;
    manifest.files[std::string(line)] = state;
    return true;
}

bool read_manifest(const std::string &path, Manifest &manifest)
{
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (!file)
        return false;
    std::string text;
    std::array<char, 65536> block;
    for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), file)) > 0;)
        text.append(block.data(), n);
    std::fclose(file);
    std::string_view rest = text;
    auto next_line = [&rest](std::string_view &line) {
        std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos)
            return false;
        line = rest.substr(0, lf);
        rest.remove_prefix(lf + 1);
        return true;
    };
    std::string_view line;
    if (!next_line(line) || line != "tessaline render manifest 1")
        return false;
    if (!next_line(line) || !line.starts_with("fingerprint "))
        return false;
    manifest.fingerprint = line.substr(12);
    if (!next_line(line) || !line.starts_with("prefix "))
        return false;
    manifest.layout.script_prefix = line.substr(7);
    if (!next_line(line) || !line.starts_with("encodings"))
        return false;
    std::string bad;
    std::string names(line.substr(9));
    for (char &c : names)
        c = c == ' ' ? ',' : c;
    manifest.layout.encodings = encodings_named(names.empty() ? names : names.substr(1), bad);
    while (next_line(line)) {
        if (!read_manifest_entry(line, manifest))
            return false;
    }
    return true;
}

// --- content hash ---

// A multiply-and-fold hash over 8-byte words: not for adversaries, only for
// noticing that an edit kept a file's size and modification time.
void hash_bytes(ContentHash &hash, std::string_view bytes)
{
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15u;
    std::uint64_t h = hash.state;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * multiplier;
        h ^= h >> 29;
    }
    for (; i < bytes.size(); ++i) {
        h = (h ^ static_cast<unsigned char>(bytes[i])) * multiplier;
        h ^= h >> 29;
    }
    hash.state = h;
    hash.length += bytes.size();
}

std::uint64_t hash_value(const ContentHash &hash)
{
    std::uint64_t h = (hash.state ^ hash.length) * 0xD6E8FEB86659FD93u;
    return h ^ (h >> 32);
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
