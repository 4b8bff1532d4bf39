// mod_tessaline: Apache httpd answers the gateway's URLs itself. "SetHandler
// tessaline" makes a location's requests the gateway's: the handler hands
// the core the request as a CGI server would and answers the gateway's own
// pages; a document's path it looks up as a URL of Apache's own, so that
// Apache finds and guards it by its own rules (Alias, DirectoryIndex and the
// slash of a folder, Require, authentication), then runs that lookup with
// the module's output filter, which converts the file Apache sends, as
// mod_charset_lite recodes a page. Each request, a subrequest too, has an
// exchange of its own in its pool.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <new>

#include "gateway/answer.h"
#include "gateway/document.h"
#include "gateway/exchange.h"
#include "gateway/gateway_url.h"
#include "request/log.h"
#include "request/output.h"
#include "request/request.h"

#include <apr_portable.h>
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

// A directory's settings, each one its directive gave or else the
// enclosing section's; one that none gave and that a request may give
// (SettingReach::request) may come from SetEnv.
struct TessalineConfig {
    Settings                        settings;
    std::array<bool, setting_count> given;  // by a directive here or in an enclosing section
};

// --- configuration ---

void *create_config(apr_pool_t *pool, char *)
{
    return new (apr_palloc(pool, sizeof(TessalineConfig))) TessalineConfig{default_settings, {}};
}

// An inner directive wins; what it leaves unset comes from the outer one.
void *merge_config(apr_pool_t *pool, void *outer_config, void *inner_config)
{
    const auto *outer = static_cast<TessalineConfig *>(outer_config);
    const auto *inner = static_cast<TessalineConfig *>(inner_config);
    auto *config = new (apr_palloc(pool, sizeof(TessalineConfig))) TessalineConfig(*inner);
    for (std::size_t i = 0; i < site_settings.size(); ++i) {
        if (!inner->given[i] && outer->given[i]) {
            copy_setting(config->settings, outer->settings, site_settings[i]);
            config->given[i] = true;
        }
    }
    return config;
}

const SettingRow &row_of(const cmd_parms *cmd)
{
    return *static_cast<const SettingRow *>(cmd->info);
}

void mark_given(void *config, const SettingRow &row)
{
    static_cast<TessalineConfig *>(config)->given[static_cast<std::size_t>(&row - site_settings.data())] = true;
}

// An On/Off directive: a flag, or the log.
const char *set_switch(cmd_parms *cmd, void *config, int on)
{
    const SettingRow &row = row_of(cmd);
    set_setting(static_cast<TessalineConfig *>(config)->settings, row, on ? "1" : "0");
    mark_given(config, row);
    return nullptr;
}

// Any other directive, its text as written (the configuration keeps it for
// as long as Apache serves by it): bar option words are split at their
// spaces by the gateway, "TessalineBarOptions UTF8 WHICH".
const char *set_value(cmd_parms *cmd, void *config, const char *text)
{
    const SettingRow &row = row_of(cmd);
    if (set_setting(static_cast<TessalineConfig *>(config)->settings, row, text) == SettingValue::refused)
        return apr_pstrdup(cmd->pool, refused_setting_text(row, row.apache, text).c_str());
    if (row.gateway_opens)
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, cmd->server,
                     "%s changes nothing in Apache: its Alias, DirectoryIndex, Directory and Require rules "
                     "decide which files are read", row.apache.data());
    mark_given(config, row);
    return nullptr;
}

// C++ sees Apache's directive functions as taking no arguments; the cast
// through void (*)() says that the type is changed on purpose.
template <typename Function>
cmd_func directive(Function function)
{
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(function));
}

// One directive for each setting, in the server's own configuration files,
// never in .htaccess. What decides which files are read, how much of a body
// is taken and what is logged stands only in the server's configuration or a
// virtual host's, outside any <Directory> or <Location>, so that nothing a
// .htaccess can reach comes near it; the rest in any section.
std::array<command_rec, setting_count + 1> make_commands()
{
    std::array<command_rec, setting_count + 1> commands{};
    for (std::size_t i = 0; i < setting_count; ++i) {
        const SettingRow &row = site_settings[i];
        bool on_off = row.kind == SettingKind::flag || row.kind == SettingKind::log;
        commands[i] = {row.apache.data(),
                       on_off ? directive(set_switch) : directive(set_value),
                       const_cast<SettingRow *>(&row),
                       row.reach == SettingReach::server ? RSRC_CONF : RSRC_CONF | ACCESS_CONF,
                       on_off ? FLAG : takes_words(row.kind) ? RAW_ARGS : TAKE1,
                       row.about.data()};
    }
    commands.back() = {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr};
    return commands;
}

const std::array<command_rec, setting_count + 1> commands = make_commands();

// --- the gateway's request ---

// A copy in the pool, never null: APR copies an empty view with no bytes
// behind it (a URL with no gateway name has no path info) as NULL.
const char *pool_copy(apr_pool_t *pool, std::string_view text)
{
    return text.empty() ? "" : apr_pstrmemdup(pool, text.data(), text.size());
}

std::string_view text_or_empty(const char *text)
{
    return text ? std::string_view(text) : std::string_view();
}

// The request as a CGI server would hand it to the gateway, and the
// directory's settings.
void fill_exchange(request_rec *r, Exchange &x)
{
    const auto *config = static_cast<TessalineConfig *>(ap_get_module_config(r->per_dir_config, &tessaline_module));
    GatewayUrl url = split_gateway_url(r->uri);
    const char *path_info = pool_copy(r->pool, url.path_info);
    RequestEnv &request = x.request;
    request = {};
    request.gateway_interface = "CGI/1.1";
    request.server_software = ap_get_server_banner();
    request.server_protocol = text_or_empty(r->protocol);
    // The name and port by UseCanonicalName, as Apache gives them to a CGI
    // program: with it on, the configured ServerName, never the Host header.
    request.server_name = text_or_empty(ap_get_server_name_for_url(r));
    request.server_port = apr_itoa(r->pool, ap_get_server_port(r));
    request.request_method = text_or_empty(r->method);
    request.script_name = pool_copy(r->pool, url.script_name);
    request.query_string = text_or_empty(r->args);
    request.remote_addr = text_or_empty(r->useragent_ip);
    request.path_info = path_info;
    request.content_type = text_or_empty(apr_table_get(r->headers_in, "Content-Type"));
    request.content_length = decimal_to_int32(text_or_empty(apr_table_get(r->headers_in, "Content-Length")));
    x.server = {};
    x.server.document_root = text_or_empty(ap_document_root(r));
    x.server.https = std::string_view(ap_http_scheme(r)) == "https";
    // "ErrorDocument 404 /cgi-bin/to88592.exe/err404.html" is an internal
    // redirect, a request whose prev ended in the error.
    x.server.error_status = r->prev && ap_is_HTTP_ERROR(r->prev->status) ? r->prev->status : 0;
    // The request's conditions are left out: Apache compares them with the
    // document's ETag and Last-Modified, as for its own static files.
    x.settings = config->settings;
    for (std::size_t i = 0; i < site_settings.size(); ++i) {
        const SettingRow &row = site_settings[i];
        if (config->given[i] || row.reach != SettingReach::request)
            continue;
        if (const char *value = apr_table_get(r->subprocess_env, row.env.data()))
            set_setting(x.settings, row, value);
    }
}

// --- the response ---

// Where the core's output stream sends the response: into the request's
// filter chain, a buffer at a time.
struct FilterOutput {
    request_rec        *request = nullptr;
    ap_filter_t        *next = nullptr;     // the filter the bytes go to; null: the request's first
    apr_bucket_brigade *brigade = nullptr;
    bool                ending = false;  // the next buffer is the last: the end of the response goes with it
    bool                ended = false;   // the end of the response has been passed on
    bool                failed = false;  // the filters refused a buffer, or the reader has gone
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
    apr_status_t passed = ap_pass_brigade(out->next ? out->next : out->request->output_filters, out->brigade);
    apr_brigade_cleanup(out->brigade);
    out->failed = passed != APR_SUCCESS || out->request->connection->aborted;
    return !out->failed;
}

// Passes on what the stream still holds, with the end of the response.
bool end_response(OutputStream &stream, FilterOutput &out)
{
    out.ending = true;
    output_flush(stream);
    if (!out.ended && !out.failed) {
        APR_BRIGADE_INSERT_TAIL(out.brigade, apr_bucket_eos_create(out.request->connection->bucket_alloc));
        out.ended = true;
        out.failed = ap_pass_brigade(out.next ? out.next : out.request->output_filters, out.brigade) != APR_SUCCESS;
        apr_brigade_cleanup(out.brigade);
    }
    return !out.failed;
}

void set_headers(request_rec *r, const Answer &answer)
{
    r->status = answer.status;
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

// One request's share of the gateway, in its pool: the exchange and the
// rooms it writes and reads through.
struct TessalineRequest {
    Exchange     x;
    FilterOutput out;
    OutputBuffer output;
    ReadBlock    documents;
    TreeCache    trees;
};

ap_filter_rec_t *conversion_filter;  // the output filter, registered once

apr_status_t end_request(void *data)
{
    auto *own = static_cast<TessalineRequest *>(data);
    close_answer(own->x.answer);
    own->~TessalineRequest();
    return APR_SUCCESS;
}

TessalineRequest *create_request(request_rec *r)
{
    // The pool aligns less than the buffers ask for: room for the alignment too.
    std::size_t space = sizeof(TessalineRequest) + alignof(TessalineRequest);
    void *room = apr_palloc(r->pool, space);
    if (!room || !std::align(alignof(TessalineRequest), sizeof(TessalineRequest), room, space))
        return nullptr;
    // The buffers are left as the pool gives them: a page the kernel has not
    // been asked for costs nothing, and a small page touches a few of theirs.
    auto *own = new (room) TessalineRequest;
    apr_pool_cleanup_register(r->pool, own, end_request, apr_pool_cleanup_null);
    return own;
}

// The file Apache sends for the document, fed through the gateway's
// document feed; what the gateway writes goes on to the next filter.
// A file's bytes read through the request's own block: Apache would map
// the file, and a mapped page counts in the process's size until it is let go.
bool feed_file(Exchange &x, apr_bucket *b)
{
    apr_os_file_t fd = -1;
    if (apr_os_file_get(&fd, static_cast<apr_bucket_file *>(b->data)->fd) != APR_SUCCESS)
        return false;
    auto at = static_cast<off_t>(b->start);
    if (x.read_block.empty())
        return false;
    for (apr_size_t left = b->length; left > 0 && !x.out.failed;) {
        std::size_t room = std::min<std::size_t>(x.read_block.size(), left);
        ssize_t n = ::pread(fd, x.read_block.data(), room, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        feed_document(x, {x.read_block.data(), static_cast<std::size_t>(n)});
        at += n;
        left -= static_cast<apr_size_t>(n);
    }
    return true;
}

apr_status_t convert_file(ap_filter_t *f, apr_bucket_brigade *in)
{
    auto *own = static_cast<TessalineRequest *>(f->ctx);
    Exchange &x = own->x;
    own->out.next = f->next;
    for (apr_bucket *b = APR_BRIGADE_FIRST(in); b != APR_BRIGADE_SENTINEL(in) && !x.out.failed;
         b = APR_BUCKET_NEXT(b)) {
        if (APR_BUCKET_IS_EOS(b)) {
            finish_document(x);
            end_response(x.out, own->out);
            break;
        }
        if (APR_BUCKET_IS_METADATA(b))
            continue;
        const char *bytes = nullptr;
        apr_size_t n = 0;
        bool read = APR_BUCKET_IS_FILE(b) ? feed_file(x, b)
                                          : apr_bucket_read(b, &bytes, &n, APR_BLOCK_READ) == APR_SUCCESS;
        if (!read) {
            log_failure(x, LogReason::read_failed, 0);
            return APR_EGENERAL;
        }
        if (n > 0)
            feed_document(x, {bytes, n});
    }
    apr_brigade_cleanup(in);
    return x.out.failed ? APR_EGENERAL : APR_SUCCESS;
}

// Apache's own answer for the document's path that is not the file: an
// error (its headers, WWW-Authenticate among them, kept) or a redirect,
// which for a folder asked for without its slash stays in the gateway.
int apache_answer(request_rec *r, request_rec *found, const Exchange &x)
{
    int status = found->status;
    r->err_headers_out = apr_table_overlay(r->pool, r->err_headers_out, found->err_headers_out);
    if (ap_is_HTTP_REDIRECT(status)) {
        std::string location = x.server.https ? "https://" : "http://";
        location.append(x.request.server_name).append(":").append(x.request.server_port);
        location.append(x.request.script_name).append(ap_escape_uri(r->pool, pool_copy(r->pool, x.request.path_info)));
        location.append("/");
        if (!x.request.query_string.empty())
            location.append("?").append(x.request.query_string);
        apr_table_setn(r->headers_out, "Location", pool_copy(r->pool, location));
    }
    return status;
}

// A reader that holds the page as mod_deflate sent it asks with the tag it
// was given, "-gzip" added: the gateway's tag is compared without it.
void compare_tags_without_gzip(request_rec *r)
{
    const char *asked = apr_table_get(r->headers_in, "If-None-Match");
    if (!asked || !std::strstr(asked, "-gzip\""))
        return;
    std::string tags(asked);
    for (std::size_t at = tags.find("-gzip\""); at != std::string::npos; at = tags.find("-gzip\"", at))
        tags.erase(at, 5);
    apr_table_set(r->headers_in, "If-None-Match", tags.c_str());
}

// The document the gateway URL names, found and guarded by Apache: its file,
// converted as Apache sends it.
int serve_found_document(request_rec *r, TessalineRequest *own)
{
    Exchange &x = own->x;
    const char *path = ap_escape_uri(r->pool, pool_copy(r->pool, x.request.path_info));
    // The lookup's response, when it is run, goes on through this request's
    // own filters (compression, includes) as any subrequest's does.
    request_rec *found = ap_sub_req_lookup_uri(path, r, r->output_filters);
    if (found->status != HTTP_OK) {
        int status = apache_answer(r, found, x);
        ap_destroy_sub_req(found);
        return status;
    }
    struct stat file{};
    if (found->finfo.filetype == APR_NOFILE || !found->filename || ::stat(found->filename, &file) != 0) {
        log_failure(x, LogReason::not_found, 0);
        ap_destroy_sub_req(found);
        return HTTP_NOT_FOUND;
    }
    if (S_ISDIR(file.st_mode)) {
        ap_destroy_sub_req(found);
        return HTTP_FORBIDDEN;  // a folder with no index file, as Apache answers it
    }
    if (!S_ISREG(file.st_mode)) {
        // A named pipe or a device would hold the thread or never end.
        log_failure(x, LogReason::not_a_file, 0);
        ap_destroy_sub_req(found);
        return HTTP_NOT_FOUND;
    }
    if (!take_served_document(x, found->filename, file)) {
        ap_destroy_sub_req(found);
        set_headers(r, x.answer);
        return OK;  // the gateway's redirect, with no body
    }
    const Answer &answer = x.answer;
    if (x.server.error_status == 0) {
        // As for a static file: Last-Modified, the ETag with cache headers,
        // and 304 or 412 where the request's conditions say so; a page shown
        // for an error has none, and a reader holds no copy of it.
        ap_update_mtime(r, apr_time_of(answer.modified));
        ap_set_last_modified(r);
        if (!answer.etag.empty())
            apr_table_setn(r->headers_out, "ETag", apr_pstrmemdup(r->pool, answer.etag.data(), answer.etag.size()));
        compare_tags_without_gzip(r);
        if (int condition = ap_meets_conditions(r); condition != OK) {
            ap_destroy_sub_req(found);
            return condition;
        }
    }
    set_headers(r, answer);
    if (r->header_only) {  // HEAD: the header alone, the file unread
        ap_destroy_sub_req(found);
        return OK;
    }
    // No range of the converted page is where it is in the file.
    apr_table_unset(r->headers_in, "Range");
    start_document(x);
    own->out = {r, nullptr, apr_brigade_create(r->pool, r->connection->bucket_alloc), false, false, false};
    output_to(x.out, own->output.bytes, pass_to_filters, &own->out);
    ap_add_output_filter_handle(conversion_filter, own, found, r->connection);
    int status = ap_run_sub_req(found);
    ap_destroy_sub_req(found);
    if (status != OK || x.out.failed)
        return AP_FILTER_ERROR;
    own->out.next = nullptr;
    return end_response(x.out, own->out) ? OK : AP_FILTER_ERROR;
}

int tessaline_handler(request_rec *r)
{
    if (!r->handler || std::strcmp(r->handler, handler_name) != 0)
        return DECLINED;
    ap_allow_standard_methods(r, MERGE_ALLOW, M_GET, M_POST, M_OPTIONS, -1);
    if (r->method_number == M_OPTIONS)
        return DECLINED;  // Apache answers it with the methods allowed
    if (r->method_number != M_GET && r->method_number != M_POST)
        return HTTP_METHOD_NOT_ALLOWED;
    // The gateway has no use for a form's fields: the body is read and
    // dropped, as Apache does for a static file, and Apache's own
    // LimitRequestBody refuses one too large before a byte of it is read.
    int status = ap_discard_request_body(r);
    if (status != OK)
        return status;

    TessalineRequest *own = create_request(r);
    if (!own)
        return HTTP_INTERNAL_SERVER_ERROR;
    Exchange &x = own->x;
    fill_exchange(r, x);
    x.log = {log_to_apache, r, true};
    x.read_block = own->documents.bytes;
    x.tree_cache = &own->trees;
    // The script name stands for the program, which the server does not run.
    decide_server_answer(x, x.request.script_name);
    if (x.answer.kind == AnswerKind::document)
        return serve_found_document(r, own);
    // A redirect says nothing of the gateway's name's type: no Content-Type.
    if (x.answer.kind == AnswerKind::redirect)
        r->content_type = nullptr;
    set_headers(r, x.answer);
    own->out = {r, nullptr, apr_brigade_create(r->pool, r->connection->bucket_alloc), false, false, false};
    output_to(x.out, own->output.bytes, pass_to_filters, &own->out);
    // A page goes through whole, so that Apache counts its length.
    send_answer_body(x);
    return end_response(x.out, own->out) ? OK : AP_FILTER_ERROR;
}

void register_hooks(apr_pool_t *)
{
    ap_hook_handler(tessaline_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
    conversion_filter = ap_register_output_filter("TESSALINE", convert_file, nullptr, AP_FTYPE_RESOURCE);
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
    commands.data(),
    register_hooks,
    0,               // flags
};
}
