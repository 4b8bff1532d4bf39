#include "offline/render_page.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "gateway/answer.h"
#include "offline/atomic_file.h"
#include "request/output.h"
#include "request/request.h"

// The request a web server would make for the page, as "NAME=value" texts.
struct PageRequest {
    std::array<std::string, 18> texts;
    std::array<char *, 19>      params;
};

// The site's settings are always given, empty for none, so that the
// command's own environment never changes a page behind the run's
// fingerprint; cache headers are the static server's own. The static server
// labels each gateway's pages with its charset, so a page's own declaration
// is made to name the same one, as the gateway does when it labels them.
static void make_request(PageRequest &request, const std::string &site, std::string_view rel,
                         const std::string &script_name, const RenderSettings &settings)
{
    // A folder's default.htm is asked for as the folder, as a reader does.
    constexpr std::string_view folder_page = "default.htm";
    bool folder = rel == folder_page || (rel.ends_with(folder_page) && rel[rel.size() - folder_page.size() - 1] == '/');
    std::string_view path = folder ? rel.substr(0, rel.size() - folder_page.size()) : rel;
    auto named = [](std::string_view name, std::string_view value, std::string_view more = {}) {
        return std::string(name).append(value).append(more);
    };
    auto flag = [](std::string_view name, bool on) { return std::string(name).append(on ? "1" : "0"); };
    request.texts = {"GATEWAY_INTERFACE=CGI/1.1",
                     "SERVER_PROTOCOL=HTTP/1.1",
                     "SERVER_SOFTWARE=tessaline-render",
                     "SERVER_NAME=localhost",
                     "SERVER_PORT=80",
                     "REQUEST_METHOD=GET",
                     named("SCRIPT_NAME=", script_name),
                     named("PATH_INFO=/", path),
                     named("PATH_TRANSLATED=", site + "/", path),
                     named("DOCUMENT_ROOT=", site),
                     named("TESSALINE_HOME_PAGE_URL=", settings.home_page_url),
                     named("TESSALINE_BAR_OPTIONS=", settings.bar_options),
                     "TESSALINE_CACHE_HEADERS=0",
                     "TESSALINE_CHARSET_LABEL=1",
                     named("TESSALINE_SOURCE_CHARSET=", settings.source_charset),
                     flag("TESSALINE_SOURCE_DECLARED=", settings.source_declared),
                     flag("TESSALINE_FORM_CHARSET=", settings.form_charset),
                     flag("TESSALINE_KEEP_LINKS=", settings.keep_links)};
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
    error = make_folders(folder);
    if (error != 0)
        return false;
    made = folder;
    return true;
}

// Writes a page's body into its file, or leaves the file when the answer is
// no page of the site (a redirect, "Not Found"): the file then abandons its
// temporary name.
static PageOutcome write_answer(const Answer &answer, AtomicFile &file, int &error)
{
    if (answer.kind != AnswerKind::document && answer.kind != AnswerKind::chooser)
        return PageOutcome::not_document;
    output_to_fd(file.fd);
    send_answer_body(answer);
    output_flush();
    bool failed = request_output.failed;
    error = request_output.error;
    output_to_fd(-1);
    if (failed) {
        error = error ? error : EIO;
        return PageOutcome::write_failed;
    }
    if (!commit_atomic(file, false)) {
        error = errno;
        return PageOutcome::write_failed;
    }
    return PageOutcome::written;
}

PageOutcome render_page(const std::string &site, std::string_view rel, const std::string &gateway_file,
                        const RenderLayout &layout, const RenderSettings &settings, int &error)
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
    make_request(request, site, rel, script_name, settings);
    request_params = request.params.data();
    read_request_env();
    request_params = nullptr;
    static Answer answer;  // kept, so that its texts keep their room from page to page
    decide_answer(answer, "tessaline");
    PageOutcome outcome = write_answer(answer, file, error);
    close_answer(answer);
    request_env = {};  // its texts are the request's, which the next page's replace
    server_env = {};
    return outcome;
}
