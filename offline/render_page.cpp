#include "offline/render_page.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/stat.h>

#include "gateway/document.h"
#include "gateway/exchange.h"
#include "offline/atomic_file.h"

// A render worker's room for its pages, kept from page to page: the
// worker's own, as it renders one page at a time.
struct PageRoom {
    Exchange     exchange;
    OutputBuffer output;
    ReadBlock    documents;
    TreeCache    trees;
    std::string  script_name;
    std::string  path_info;
    std::string  path_translated;
};

// The length of the name of a folder's page that rel is, 0 when it is none:
// the first of the index names that is a file in its folder, as the gateway
// chooses the page it serves for the folder.
static std::size_t folder_page_name(const std::string &site, std::string_view rel, std::string_view index)
{
    std::size_t slash = rel.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    std::string_view before = index, listed;
    while (next_index_name(index, listed) && listed != name) {
    }
    if (listed != name)
        return 0;  // most pages: no stat
    before = before.substr(0, before.size() - index.size() - name.size());
    std::string folder = site + "/" + std::string(rel.substr(0, rel.size() - name.size()));
    while (next_index_name(before, listed)) {
        struct stat status;
        if (::stat((folder + std::string(listed)).c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
            return 0;
    }
    return name.size();
}

// The request a web server would make for the page. The site's settings are
// the command's alone, so that no environment ever changes a page behind the
// run's fingerprint; cache headers are the static server's own. The static
// server labels each gateway's pages with their charset, so a page's own
// declaration is made to name the same one, as the gateway does when it
// labels them.
static void make_request(PageRoom &room, const std::string &site, std::string_view rel,
                         const std::string &script_name, const Settings &settings)
{
    // A folder's page is asked for as the folder, as a reader does, and the
    // server's index (render.conf's) finds it under its own name.
    std::string_view path = rel.substr(0, rel.size() - folder_page_name(site, rel, settings.index));
    room.script_name = script_name;
    room.path_info.assign("/").append(path);
    room.path_translated.assign(site).append("/").append(path);
    Exchange &x = room.exchange;
    x.request = {};
    x.request.gateway_interface = "CGI/1.1";
    x.request.server_protocol = "HTTP/1.1";
    x.request.server_software = "tessaline-render";
    x.request.server_name = "localhost";
    x.request.server_port = "80";
    x.request.request_method = "GET";
    x.request.script_name = room.script_name;
    x.request.path_info = room.path_info;
    x.request.path_translated = room.path_translated;
    x.server = {};
    x.server.document_root = site;
    x.settings = settings;
    x.settings.charset_label = true;
    x.settings.cache_headers = false;
    x.read_block = room.documents.bytes;
    x.tree_cache = &room.trees;
}

// Writes a page's body into its file, or leaves the file when the answer is
// no page of the site (a redirect, "Not Found"): the file then abandons its
// temporary name.
static PageOutcome write_answer(PageRoom &room, AtomicFile &file, int &error)
{
    Exchange &x = room.exchange;
    if (x.answer.kind != AnswerKind::document && x.answer.kind != AnswerKind::chooser)
        return PageOutcome::not_document;
    output_to_fd(x.out, room.output.bytes, file.fd);
    send_answer_body(x);
    output_flush(x.out);
    bool failed = x.out.failed;
    error = x.out.error;
    if (failed) {
        error = error ? error : EIO;
        return PageOutcome::write_failed;
    }
    if (commit_atomic(file) != Written::written) {
        error = file.error;
        return PageOutcome::write_failed;
    }
    return PageOutcome::written;
}

PageOutcome render_page(const std::string &site, std::string_view rel, const std::string &gateway_file,
                        const RenderLayout &layout, const Settings &settings, int &error)
{
    std::string script_name = layout.script_prefix + "/" + gateway_file;
    std::string path = layout.out + script_name + "/" + std::string(rel);
    error = 0;
    // Each gateway's folder of the pages, kept open for the next document in it.
    static FolderCache folder;
    std::size_t slash = path.rfind('/');
    int folder_fd = cached_folder(folder, path.substr(0, slash));
    AtomicFile file;
    if (folder_fd < 0 || !open_atomic(file, {.folder = folder_fd, .name = std::string_view(path).substr(slash + 1),
                                             .mode = new_file_mode()})) {
        error = folder_fd < 0 ? errno : file.error;
        return PageOutcome::write_failed;
    }
    static PageRoom room;
    make_request(room, site, rel, script_name, settings);
    decide_served_answer(room.exchange, "tessaline");
    PageOutcome outcome = write_answer(room, file, error);
    close_answer(room.exchange.answer);
    return outcome;
}
