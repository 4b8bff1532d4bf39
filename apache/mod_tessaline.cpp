// mod_tessaline: Apache httpd answers the gateway's URLs itself. "SetHandler
// tessaline" makes a location's requests the gateway's: the handler hands
// the core the variables a CGI server would (the document's path mapped by
// Apache as for a CGI program), lets it decide the answer, and writes the
// converted document through the core's output stream into the request's
// filter chain. A request runs on one thread from start to end, and every
// record of the core belongs to the thread it runs on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "gateway/answer.h"
#include "gateway/gateway_url.h"
#include "request/log.h"
#include "request/output.h"
#include "request/request.h"
#include "text/number.h"

#include <apr_strings.h>
#include <httpd.h>
#include <http_config.h>
#include <http_core.h>
#include <http_log.h>
#include <http_protocol.h>
#include <http_request.h>
#include <util_filter.h>

extern "C" {
extern module AP_MODULE_DECLARE_DATA tessaline_module;
}
APLOG_USE_MODULE(tessaline);

namespace {

constexpr const char *handler_name = "tessaline";

// A setting that a directive may leave to SetEnv.
enum class Toggle : std::int8_t { unset, off, on };

// The settings a CGI deployment gives the gateway in its environment; each
// unset unless a directive names it, and an unset one taken from SetEnv
// where SetEnv may carry it.
struct TessalineConfig {
    Toggle      charset_label;   // TessalineCharsetLabel: TESSALINE_CHARSET_LABEL
    const char *document_roots;  // TessalineDocumentRoots: TESSALINE_DOCUMENT_ROOTS, null when unset
    Toggle      allow_dotfiles;  // TessalineAllowDotfiles: TESSALINE_ALLOW_DOTFILES
    const char *max_body;        // TessalineMaxBody: TESSALINE_MAX_BODY in decimal, null when unset
    const char *source_charset;  // TessalineSourceCharset: TESSALINE_SOURCE_CHARSET, null when unset
    Toggle      source_declared; // TessalineSourceDeclared: TESSALINE_SOURCE_DECLARED
    Toggle      form_charset;    // TessalineFormCharset: TESSALINE_FORM_CHARSET
    Toggle      keep_links;      // TessalineKeepLinks: TESSALINE_KEEP_LINKS
    const char *home_page_url;   // TessalineHomePageUrl: TESSALINE_HOME_PAGE_URL, null when unset
    const char *bar_options;     // TessalineBarOptions: TESSALINE_BAR_OPTIONS, null when unset
    Toggle      cache_headers;   // TessalineCacheHeaders: TESSALINE_CACHE_HEADERS
    Toggle      log;             // TessalineLog: TESSALINE_LOG
};


// --- configuration ---

void *create_config(apr_pool_t *pool, char *)
{
    auto *config = static_cast<TessalineConfig *>(apr_palloc(pool, sizeof(TessalineConfig)));
    *config = {};  // every setting unset
    return config;
}

// An inner directive wins; what it leaves unset comes from the outer one.
Toggle merged(Toggle inner, Toggle outer) { return inner != Toggle::unset ? inner : outer; }
const char *merged(const char *inner, const char *outer) { return inner ? inner : outer; }

void *merge_config(apr_pool_t *pool, void *outer_config, void *inner_config)
{
    const auto *outer = static_cast<TessalineConfig *>(outer_config);
    const auto *inner = static_cast<TessalineConfig *>(inner_config);
    auto *config = static_cast<TessalineConfig *>(apr_palloc(pool, sizeof(TessalineConfig)));
    *config = {
        .charset_label = merged(inner->charset_label, outer->charset_label),
        .document_roots = merged(inner->document_roots, outer->document_roots),
        .allow_dotfiles = merged(inner->allow_dotfiles, outer->allow_dotfiles),
        .max_body = merged(inner->max_body, outer->max_body),
        .source_charset = merged(inner->source_charset, outer->source_charset),
        .source_declared = merged(inner->source_declared, outer->source_declared),
        .form_charset = merged(inner->form_charset, outer->form_charset),
        .keep_links = merged(inner->keep_links, outer->keep_links),
        .home_page_url = merged(inner->home_page_url, outer->home_page_url),
        .bar_options = merged(inner->bar_options, outer->bar_options),
        .cache_headers = merged(inner->cache_headers, outer->cache_headers),
        .log = merged(inner->log, outer->log),
    };
    return config;
}

// An On/Off directive, for the setting it names.
template <Toggle TessalineConfig::*setting>
const char *set_toggle(cmd_parms *, void *config, int on)
{
    static_cast<TessalineConfig *>(config)->*setting = on ? Toggle::on : Toggle::off;
    return nullptr;
}

// A directive's text as written: bar option words are split at their
// spaces by the gateway, "TessalineBarOptions UTF8 WHICH".
template <const char *TessalineConfig::*setting>
const char *set_text(cmd_parms *, void *config, const char *text)
{
    static_cast<TessalineConfig *>(config)->*setting = text;
    return nullptr;
}

// A number of bytes, as LimitRequestBody takes it: decimal digits alone.
const char *set_max_body(cmd_parms *cmd, void *config, const char *text)
{
    std::uint64_t bytes = 0;
    if (!number_at_most(text, largest_max_body, bytes))
        return apr_psprintf(cmd->pool, "TessalineMaxBody takes a number of bytes up to %" APR_OFF_T_FMT,
                            static_cast<apr_off_t>(largest_max_body));
    static_cast<TessalineConfig *>(config)->max_body =
        apr_off_t_toa(cmd->pool, static_cast<apr_off_t>(bytes));
    return nullptr;
}

// C++ sees Apache's directive functions as taking no arguments; the cast
// through void (*)() says that the type is changed on purpose.
template <typename Function>
cmd_func directive(Function function)
{
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(function));
}

// Where a directive may stand. The trees, the dot rule, the body's limit and
// the log decide what is read and what is recorded: they are the server's or
// a virtual host's alone, never a <Directory>'s or a <Location>'s, so that
// nothing a .htaccess can reach comes near them. The rest may stand in any
// section of the main configuration.
constexpr int server_or_virtual_host = RSRC_CONF;
constexpr int any_section = RSRC_CONF | ACCESS_CONF;

const command_rec commands[] = {
    AP_INIT_FLAG("TessalineCharsetLabel", directive(set_toggle<&TessalineConfig::charset_label>), nullptr, any_section,
                 "On: each document's Content-Type names its charset"),
    AP_INIT_TAKE1("TessalineDocumentRoots", directive(set_text<&TessalineConfig::document_roots>), nullptr, server_or_virtual_host,
                  "further trees, colon-separated, whose pages the gateway may serve"),
    AP_INIT_FLAG("TessalineAllowDotfiles", directive(set_toggle<&TessalineConfig::allow_dotfiles>), nullptr, server_or_virtual_host,
                 "On: pages below a folder whose name begins with \".\" may be served"),
    AP_INIT_TAKE1("TessalineMaxBody", directive(set_max_body), nullptr, server_or_virtual_host,
                  "the largest form body, in bytes, that the gateway takes"),
    AP_INIT_TAKE1("TessalineSourceCharset", directive(set_text<&TessalineConfig::source_charset>), nullptr, any_section,
                  "the documents' encoding where a page does not say, as a MYCHARSET name"),
    AP_INIT_FLAG("TessalineSourceDeclared", directive(set_toggle<&TessalineConfig::source_declared>), nullptr, any_section,
                 "On: a page's own declaration of its encoding decides it"),
    AP_INIT_FLAG("TessalineFormCharset", directive(set_toggle<&TessalineConfig::form_charset>), nullptr, any_section,
                 "On: forms post in the document's source encoding"),
    AP_INIT_FLAG("TessalineKeepLinks", directive(set_toggle<&TessalineConfig::keep_links>), nullptr, any_section,
                 "On: links to the site's pages lead through the gateway"),
    AP_INIT_TAKE1("TessalineHomePageUrl", directive(set_text<&TessalineConfig::home_page_url>), nullptr, any_section,
                  "the address the bar's title links to"),
    AP_INIT_RAW_ARGS("TessalineBarOptions", directive(set_text<&TessalineConfig::bar_options>), nullptr, any_section,
                     "bar option words that every page begins with"),
    AP_INIT_FLAG("TessalineCacheHeaders", directive(set_toggle<&TessalineConfig::cache_headers>), nullptr, any_section,
                 "On: documents carry the gateway's ETag, and Apache answers conditional requests with it"),
    AP_INIT_FLAG("TessalineLog", directive(set_toggle<&TessalineConfig::log>), nullptr, server_or_virtual_host,
                 "Off: pages the gateway cannot serve make no line in the error log"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

// --- the gateway's variables ---

// The variables a CGI server would hand the gateway, as "NAME=value" texts:
// room for every one build_params may add, 15 of the request's and 12 settings.
constexpr std::size_t max_params = 27;

struct ParamList {
    apr_pool_t  *pool;
    std::size_t  count;
    char        *texts[max_params + 1];  // null-terminated
    bool         failed;                 // more variables than room: a fault of this file
};

void add_param(ParamList &list, const char *name, const char *value)
{
    if (list.count == max_params) {
        list.failed = true;
        return;
    }
    list.texts[list.count++] = apr_pstrcat(list.pool, name, "=", value, nullptr);
    list.texts[list.count] = nullptr;
}

// Whether SetEnv may give a setting where no directive does. SetEnv is
// allowed in a .htaccess under AllowOverride FileInfo (Debian grants it to
// every public_html), so it may carry only what a FastCGI peer's parameters
// may: how a page is read, labelled and presented, never which files are
// read, how much of a body is taken or what is logged.
enum class SetEnvMay : bool { not_carry, carry };

// The setting a directive gives, or else the one SetEnv gives where it may,
// or none.
void add_setting(ParamList &list, request_rec *r, const char *name, const char *configured, SetEnvMay setenv)
{
    const char *value = configured;
    if (!value && setenv == SetEnvMay::carry)
        value = apr_table_get(r->subprocess_env, name);
    if (value)
        add_param(list, name, value);
}

const char *toggle_text(Toggle toggle)
{
    return toggle == Toggle::unset ? nullptr : toggle == Toggle::on ? "1" : "0";
}

// The file path info names, as Apache maps it for a CGI program: a
// lookup of the path as a URL of its own (Alias, DirectoryIndex and the rest
// apply), whatever that lookup's own status.
const char *translated_path(request_rec *r, const char *path_info)
{
    request_rec *lookup = ap_sub_req_lookup_uri(ap_escape_uri(r->pool, path_info), r, nullptr);
    const char *path = nullptr;
    if (lookup->filename)
        path = apr_pstrcat(r->pool, lookup->filename, lookup->path_info, nullptr);
    ap_destroy_sub_req(lookup);
    return path;
}

// A copy in the pool, never null: APR copies an empty view with no bytes
// behind it (a URL with no gateway name has no path info) as NULL.
const char *pool_copy(apr_pool_t *pool, std::string_view text)
{
    return text.empty() ? "" : apr_pstrmemdup(pool, text.data(), text.size());
}

bool build_params(request_rec *r, ParamList &list)
{
    const auto *config = static_cast<TessalineConfig *>(ap_get_module_config(r->per_dir_config, &tessaline_module));
    GatewayUrl url = split_gateway_url(r->uri);
    const char *script_name = pool_copy(r->pool, url.script_name);
    const char *path_info = pool_copy(r->pool, url.path_info);
    const char *content_type = apr_table_get(r->headers_in, "Content-Type");
    const char *content_length = apr_table_get(r->headers_in, "Content-Length");

    add_param(list, "GATEWAY_INTERFACE", "CGI/1.1");
    add_param(list, "SERVER_SOFTWARE", ap_get_server_banner());
    add_param(list, "SERVER_PROTOCOL", r->protocol);
    // The name and port by UseCanonicalName, as Apache gives them to a CGI
    // program: with it on, the configured ServerName, never the Host header.
    add_param(list, "SERVER_NAME", ap_get_server_name_for_url(r));
    add_param(list, "SERVER_PORT", apr_itoa(r->pool, ap_get_server_port(r)));
    add_param(list, "REQUEST_METHOD", r->method);
    add_param(list, "REQUEST_SCHEME", ap_http_scheme(r));
    add_param(list, "SCRIPT_NAME", script_name);
    add_param(list, "QUERY_STRING", r->args ? r->args : "");
    add_param(list, "REMOTE_ADDR", r->useragent_ip);
    add_param(list, "DOCUMENT_ROOT", ap_document_root(r));
    if (*path_info) {
        add_param(list, "PATH_INFO", path_info);
        if (const char *path = translated_path(r, path_info))
            add_param(list, "PATH_TRANSLATED", path);
    }
    if (content_type)
        add_param(list, "CONTENT_TYPE", content_type);
    if (content_length)
        add_param(list, "CONTENT_LENGTH", content_length);
    add_setting(list, r, "TESSALINE_CHARSET_LABEL", toggle_text(config->charset_label), SetEnvMay::carry);
    add_setting(list, r, "TESSALINE_DOCUMENT_ROOTS", config->document_roots, SetEnvMay::not_carry);
    add_setting(list, r, "TESSALINE_ALLOW_DOTFILES", toggle_text(config->allow_dotfiles), SetEnvMay::not_carry);
    add_setting(list, r, "TESSALINE_MAX_BODY", config->max_body, SetEnvMay::not_carry);
    add_setting(list, r, "TESSALINE_SOURCE_CHARSET", config->source_charset, SetEnvMay::carry);
    add_setting(list, r, "TESSALINE_SOURCE_DECLARED", toggle_text(config->source_declared), SetEnvMay::carry);
    add_setting(list, r, "TESSALINE_FORM_CHARSET", toggle_text(config->form_charset), SetEnvMay::carry);
    add_setting(list, r, "TESSALINE_KEEP_LINKS", toggle_text(config->keep_links), SetEnvMay::carry);
    add_setting(list, r, "TESSALINE_HOME_PAGE_URL", config->home_page_url, SetEnvMay::carry);
    add_setting(list, r, "TESSALINE_BAR_OPTIONS", config->bar_options, SetEnvMay::carry);
    // The request's conditions are left out: Apache compares them with the
    // document's ETag and Last-Modified, as for its own static files.
    add_setting(list, r, "TESSALINE_CACHE_HEADERS", toggle_text(config->cache_headers), SetEnvMay::carry);
    add_setting(list, r, "TESSALINE_LOG", toggle_text(config->log), SetEnvMay::not_carry);
    return !list.failed;
}

// --- the response ---

// Where the core's output stream sends the response: into the request's
// filter chain, a buffer at a time.
struct FilterOutput {
    request_rec        *request;
    apr_bucket_brigade *brigade;
    bool                ending;  // the next buffer is the last: the end of the response goes with it
    bool                ended;   // the end of the response has been passed on
    bool                failed;  // the filters refused a buffer, or the reader has gone
};

// The bytes are the stream's own buffer, passed on at once: a filter that
// keeps them sets them aside, as the filters do with any transient bucket.
bool pass_to_filters(void *target, const char *bytes, std::size_t n)
{
    auto *out = static_cast<FilterOutput *>(target);
    apr_bucket_alloc_t *alloc = out->request->connection->bucket_alloc;
    APR_BRIGADE_INSERT_TAIL(out->brigade, apr_bucket_transient_create(bytes, n, alloc));
    if (out->ending) {
        APR_BRIGADE_INSERT_TAIL(out->brigade, apr_bucket_eos_create(alloc));
        out->ended = true;
    }
    apr_status_t passed = ap_pass_brigade(out->request->output_filters, out->brigade);
    apr_brigade_cleanup(out->brigade);
    out->failed = passed != APR_SUCCESS || out->request->connection->aborted;
    return !out->failed;
}

// Passes on what the stream still holds, with the end of the response.
bool end_response(FilterOutput &out)
{
    out.ending = true;
    output_flush();
    if (!out.ended && !out.failed) {
        APR_BRIGADE_INSERT_TAIL(out.brigade, apr_bucket_eos_create(out.request->connection->bucket_alloc));
        out.ended = true;
        out.failed = ap_pass_brigade(out.request->output_filters, out.brigade) != APR_SUCCESS;
        apr_brigade_cleanup(out.brigade);
    }
    return !out.failed;
}

// The error an ErrorDocument answers for, or null: Apache serves
// "ErrorDocument 404 /cgi-bin/to88592.exe/err404.html" as an internal
// redirect, a request whose prev ended in the error.
const request_rec *error_redirected(const request_rec *r)
{
    return r->prev && ap_is_HTTP_ERROR(r->prev->status) ? r->prev : nullptr;
}

void set_headers(request_rec *r, const Answer &answer, const request_rec *error)
{
    // An error's page keeps the error's status, as Apache's own error
    // documents do, so that no cache keeps it as the page asked for.
    r->status = error && answer.status == HTTP_OK ? error->status : answer.status;
    // The gateway's own words, which are not always Apache's.
    if (!answer.reason.empty())
        r->status_line = apr_psprintf(r->pool, "%d %.*s", answer.status, static_cast<int>(answer.reason.size()),
                                      answer.reason.data());
    if (!answer.media_type.empty()) {
        std::string_view type = answer.media_type, charset = answer.charset;
        ap_set_content_type(r, charset.empty()
                                   ? apr_pstrmemdup(r->pool, type.data(), type.size())
                                   : apr_psprintf(r->pool, "%.*s; charset=%.*s", static_cast<int>(type.size()),
                                                  type.data(), static_cast<int>(charset.size()), charset.data()));
    }
    if (!answer.location.empty())
        apr_table_setn(r->headers_out, "Location",
                       apr_pstrmemdup(r->pool, answer.location.data(), answer.location.size()));
}

// The gateway's lines go into the request's error log: a page it cannot
// serve as an error, as the CGI program's line would be, a failed read as
// critical, a reader gone away as information, as Apache logs its own.
void log_to_apache(void *target, LogReason reason, std::string_view line)
{
    auto *r = static_cast<request_rec *>(target);
    int level = reason == LogReason::write_failed ? APLOG_INFO
                : reason == LogReason::read_failed ? APLOG_CRIT
                                                   : APLOG_ERR;
    ap_log_rerror(APLOG_MARK, level, 0, r, "%.*s", static_cast<int>(line.size()), line.data());
}

apr_time_t apr_time_of(const timespec &time)
{
    return apr_time_from_sec(time.tv_sec) + time.tv_nsec / 1000;
}

// The thread's records while the core works on one request; a second one on
// the same thread meanwhile (a filter of this response running a gateway URL
// as a subrequest) would overwrite them.
thread_local bool thread_serving = false;

// Ends the core's share of a request on every way out of the handler.
struct Serving {
    Answer &answer;
    explicit Serving(Answer &a) : answer(a) { thread_serving = true; }
    ~Serving()
    {
        close_answer(answer);
        request_params = nullptr;
        request_env = {};  // its texts were the request's, which go with its pool
        server_env = {};
        output_to_fd(-1);
        log_to(nullptr, nullptr, false);
        thread_serving = false;
    }
    Serving(const Serving &) = delete;
    Serving &operator=(const Serving &) = delete;
};

int tessaline_handler(request_rec *r)
{
    if (!r->handler || std::strcmp(r->handler, handler_name) != 0)
        return DECLINED;
    ap_allow_standard_methods(r, MERGE_ALLOW, M_GET, M_POST, M_OPTIONS, -1);
    if (r->method_number == M_OPTIONS)
        return DECLINED;  // Apache answers it with the methods allowed
    if (r->method_number != M_GET && r->method_number != M_POST)
        return HTTP_METHOD_NOT_ALLOWED;
    if (thread_serving) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "tessaline: a gateway URL cannot be served inside another gateway's response");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    // The gateway has no use for a form's fields: the body is read and
    // dropped, as Apache does for a static file, and Apache's own
    // LimitRequestBody refuses one too large before a byte of it is read.
    int status = ap_discard_request_body(r);
    if (status != OK)
        return status;

    ParamList params{r->pool, 0, {}, false};
    if (!build_params(r, params)) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "tessaline: more variables than room for them");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    static thread_local Answer answer;
    Serving serving(answer);
    request_params = params.texts;
    read_request_env();
    request_params = nullptr;
    log_to(log_to_apache, r, true);
    // The script name stands for the program, which Apache does not run.
    decide_answer(answer, request_env.script_name);
    // Anything but a plain file (a named pipe, a device) would hold the
    // thread or never end.
    if (answer.kind == AnswerKind::document && !answer.regular_file) {
        log_failure(LogReason::not_a_file, 0);
        answer_not_found(answer);
    }

    const request_rec *error = error_redirected(r);
    // As for a static file: Last-Modified, the ETag with cache headers, and
    // 304 or 412 where the request's conditions say so; an error's page has
    // no validators, and a reader holds no copy of it to be told of.
    if (answer.kind == AnswerKind::document && !error) {
        ap_update_mtime(r, apr_time_of(answer.modified));
        ap_set_last_modified(r);
        if (!answer.etag.empty())
            apr_table_setn(r->headers_out, "ETag", apr_pstrmemdup(r->pool, answer.etag.data(), answer.etag.size()));
        int condition = ap_meets_conditions(r);
        if (condition != OK)
            return condition;
    }
    set_headers(r, answer, error);

    FilterOutput out{r, apr_brigade_create(r->pool, r->connection->bucket_alloc), false, false, false};
    output_to(pass_to_filters, &out);
    // A HEAD request gets a document's header alone, the file unread; a
    // page goes through whole, so that Apache counts its length.
    if (!(r->header_only && answer.kind == AnswerKind::document))
        send_answer_body(answer);
    return end_response(out) ? OK : AP_FILTER_ERROR;
}

void register_hooks(apr_pool_t *)
{
    ap_hook_handler(tessaline_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
}

}  // namespace

extern "C" {
// STANDARD20_MODULE_STUFF, but for the name: Apache knows a module by the
// name of its C source (<IfModule mod_tessaline.c>, "[tessaline:error]").
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA tessaline_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "mod_tessaline.c",
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE,
    nullptr,
    create_config,   // per-directory configuration
    merge_config,    // and its merge
    nullptr,         // per-server configuration
    nullptr,         // and its merge
    commands,
    register_hooks,
    0,               // flags
};
}
