#include "offline/render_page.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "gateway/gateway.h"
#include "offline/atomic_file.h"
#include "request/output.h"
#include "request/request.h"

// The largest response header kept while looking for its end; the gateway's
// documents have one short line.
inline constexpr std::size_t max_header_bytes = 4096;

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
