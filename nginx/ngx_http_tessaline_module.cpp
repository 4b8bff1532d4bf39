// ngx_http_tessaline_module: nginx answers the gateway's URLs itself. The
// directive "tessaline;" makes a location's handler take the request as the
// CGI gateway would (its variables built from the request, the location's
// root as the document root), and hands the document to nginx's own output
// path as a file; the copy filter reads it into memory (file AIO where the
// location has it) and the module's body filter feeds those buffers through
// the gateway's document feed, one request's records swapped in at a time.
extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "gateway/answer.h"
#include "gateway/document_feed.h"
#include "gateway/gateway.h"
#include "gateway/gateway_url.h"
#include "request/log.h"
#include "text/text.h"
#include "request/output.h"
#include "request/request.h"
#include "gateway/document.h"

extern "C" {
extern ngx_module_t ngx_http_tessaline_module;
}

namespace {

// The output is collected in buffers of at most this size, reused once sent;
// a small document gets smaller ones, room for it and a bar.
constexpr std::size_t out_buffer_bytes = 32 * 1024;
constexpr std::size_t out_buffer_slack = 4 * 1024;
// Buffers that may wait unsent downstream before the filter stops feeding
// the document, so that a slow reader holds at most this much per request.
constexpr std::size_t max_unsent_buffers = 4;
// The request's bit in r->buffered while the filter holds buffers it has not
// fed yet. It is the image filter's bit; the two never work on one response.
constexpr unsigned tessaline_buffered = 0x08;

// The settings a CGI deployment gives the gateway in its environment.
struct TessalineConf {
    ngx_flag_t charset_label;   // TESSALINE_CHARSET_LABEL: Content-Type names the charset
    ngx_str_t  document_roots;  // TESSALINE_DOCUMENT_ROOTS: further trees, colon-separated
    ngx_flag_t allow_dotfiles;  // TESSALINE_ALLOW_DOTFILES: "." segments may be served
    off_t      max_body;        // TESSALINE_MAX_BODY: the largest form body taken, in bytes
    ngx_str_t  home_page_url;   // TESSALINE_HOME_PAGE_URL: the bar's title link
    ngx_str_t  bar_options;     // TESSALINE_BAR_OPTIONS: option words every page begins with
    ngx_flag_t cache_headers;   // TESSALINE_CACHE_HEADERS: documents carry the gateway's ETag
    ngx_str_t  source_charset;  // TESSALINE_SOURCE_CHARSET: the documents' encoding where a page does not say
    ngx_flag_t source_declared; // TESSALINE_SOURCE_DECLARED: a page's own declaration decides it
    ngx_flag_t form_charset;    // TESSALINE_FORM_CHARSET: forms post in the source encoding
    ngx_flag_t keep_links;      // TESSALINE_KEEP_LINKS: links to the site's pages stay in the gateway
};

// What the module takes from a server's own configuration.
struct TessalineServer {
    ngx_flag_t named;  // its first server_name names a host, which redirects then name
};

// One request's share of the gateway, kept in the request's pool.
struct TessalineRequest {
    GatewayRun           run;       // the gateway records, swapped in around each call
    DocumentFeed         feed;      // the document's bytes not yet cut into pieces
    ngx_http_request_t  *request;
    ngx_chain_t         *held;      // buffers received, not fed yet (the reader lags)
    ngx_chain_t         *out;       // buffers written by the current call
    ngx_chain_t        **out_end;   // where the next one is linked
    ngx_buf_t           *filling;   // the last of out while bytes may be added to it
    std::size_t          buffer_bytes;  // the size of the output buffers
    ngx_chain_t         *free;      // sent buffers, ready for reuse
    ngx_chain_t         *busy;      // buffers still on their way to the reader
    bool                 feeding;   // the body is the document to convert
    bool                 finished;  // the last buffer has been fed
};

ngx_http_output_body_filter_pt next_body_filter;

// The request's records are the process-wide ones for as long as this lives.
struct SwappedIn {
    GatewayRun &run;
    explicit SwappedIn(GatewayRun &r) : run(r) { swap_gateway_run(run); }
    ~SwappedIn() { swap_gateway_run(run); }
    SwappedIn(const SwappedIn &) = delete;
    SwappedIn &operator=(const SwappedIn &) = delete;
};

// --- the request's context ---

void destroy_request(void *data)
{
    static_cast<TessalineRequest *>(data)->~TessalineRequest();
}

TessalineRequest *create_request(ngx_http_request_t *r)
{
    ngx_pool_cleanup_t *cleanup = ngx_pool_cleanup_add(r->pool, 0);
    void *room = ngx_palloc(r->pool, sizeof(TessalineRequest));
    if (!cleanup || !room)
        return nullptr;
    auto *ctx = new (room) TessalineRequest{};
    ctx->request = r;
    ctx->out_end = &ctx->out;
    cleanup->handler = destroy_request;
    cleanup->data = ctx;
    ngx_http_set_ctx(r, ctx, ngx_http_tessaline_module);
    return ctx;
}

// A copy of text in the pool, followed by a zero byte.
char *pool_text(ngx_pool_t *pool, std::string_view text)
{
    auto *copy = static_cast<char *>(ngx_pnalloc(pool, text.size() + 1));
    if (copy) {
        if (!text.empty())  // an empty ngx_str_t may have no data at all
            std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

std::string_view view_of(const ngx_str_t &text)
{
    return {reinterpret_cast<const char *>(text.data), text.len};
}

// --- the gateway's variables ---

// The variables a CGI server would hand the gateway, as "NAME=value" texts.
constexpr std::size_t max_params = 32;

struct ParamList {
    ngx_pool_t  *pool;
    std::size_t  count;
    char        *texts[max_params + 1];  // null-terminated
    bool         failed;
};

void add_param(ParamList &list, std::string_view name, std::string_view value)
{
    auto *text = static_cast<char *>(ngx_pnalloc(list.pool, name.size() + 1 + value.size() + 1));
    if (!text || list.count == max_params) {
        list.failed = true;
        return;
    }
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '=';
    if (!value.empty())  // an empty ngx_str_t may have no data at all
        std::memcpy(text + name.size() + 1, value.data(), value.size());
    text[name.size() + 1 + value.size()] = '\0';
    list.texts[list.count++] = text;
    list.texts[list.count] = nullptr;
}

// The server's configured name, or the address the request came to when its
// name is no host; never the Host header, so that a forged Host cannot steer
// a redirect.
std::string_view server_name_of(ngx_http_request_t *r, const ngx_http_core_srv_conf_t &server)
{
    const auto *own = static_cast<TessalineServer *>(ngx_http_get_module_srv_conf(r, ngx_http_tessaline_module));
    if (own->named)
        return view_of(server.server_name);
    u_char text[NGX_SOCKADDR_STRLEN];
    ngx_str_t address{sizeof text, text};
    if (ngx_connection_local_sockaddr(r->connection, &address, 0) != NGX_OK)
        return {};
    char *copy = pool_text(r->pool, view_of(address));
    return copy ? std::string_view(copy, address.len) : std::string_view();
}

std::string_view server_port_of(ngx_http_request_t *r, u_char *room, std::size_t size)
{
    if (ngx_connection_local_sockaddr(r->connection, nullptr, 0) != NGX_OK)
        return {};
    in_port_t port = ngx_inet_get_port(r->connection->local_sockaddr);
    u_char *end = ngx_snprintf(room, size, "%ui", static_cast<ngx_uint_t>(port));
    return {reinterpret_cast<const char *>(room), static_cast<std::size_t>(end - room)};
}

// The document root and the file path info names in it, by the location's
// root (variables in it included) as nginx's static handler maps a URI.
bool map_path(ngx_http_request_t *r, std::string_view path_info, ngx_str_t &root, ngx_str_t &path)
{
    ngx_str_t uri = r->uri;
    r->uri.data = reinterpret_cast<u_char *>(const_cast<char *>(path_info.data()));
    r->uri.len = path_info.size();
    std::size_t root_length = 0;
    u_char *end = ngx_http_map_uri_to_path(r, &path, &root_length, 0);
    r->uri = uri;
    if (!end)
        return false;
    path.len = static_cast<std::size_t>(end - path.data);
    root.data = path.data;
    root.len = root_length;
    return true;
}

bool build_params(ngx_http_request_t *r, ParamList &list, const GatewayUrl &url)
{
    const auto *conf = static_cast<TessalineConf *>(ngx_http_get_module_loc_conf(r, ngx_http_tessaline_module));
    const auto *server = static_cast<ngx_http_core_srv_conf_t *>(ngx_http_get_module_srv_conf(r, ngx_http_core_module));
    ngx_str_t root{}, path{};
    if (!map_path(r, url.path_info.empty() ? std::string_view("/") : url.path_info, root, path))
        return false;
    u_char port[NGX_INT_T_LEN];
    add_param(list, "GATEWAY_INTERFACE", "CGI/1.1");
    add_param(list, "SERVER_SOFTWARE", NGINX_VER);
    add_param(list, "SERVER_PROTOCOL", view_of(r->http_protocol));
    add_param(list, "SERVER_NAME", server_name_of(r, *server));
    add_param(list, "SERVER_PORT", server_port_of(r, port, sizeof port));
    add_param(list, "REQUEST_METHOD", view_of(r->method_name));
    add_param(list, "SCRIPT_NAME", url.script_name);
    add_param(list, "QUERY_STRING", view_of(r->args));
    add_param(list, "REMOTE_ADDR", view_of(r->connection->addr_text));
    add_param(list, "DOCUMENT_ROOT", view_of(root));
    if (!url.path_info.empty()) {
        add_param(list, "PATH_INFO", url.path_info);
        add_param(list, "PATH_TRANSLATED", view_of(path));
    }
#if (NGX_HTTP_SSL)
    if (r->connection->ssl)
        add_param(list, "HTTPS", "on");
#endif
    if (r->headers_in.content_type)
        add_param(list, "CONTENT_TYPE", view_of(r->headers_in.content_type->value));
    if (r->headers_in.content_length)
        add_param(list, "CONTENT_LENGTH", view_of(r->headers_in.content_length->value));
    if (conf->charset_label)
        add_param(list, "TESSALINE_CHARSET_LABEL", "1");
    if (conf->document_roots.len)
        add_param(list, "TESSALINE_DOCUMENT_ROOTS", view_of(conf->document_roots));
    if (conf->allow_dotfiles)
        add_param(list, "TESSALINE_ALLOW_DOTFILES", "1");
    if (conf->home_page_url.len)
        add_param(list, "TESSALINE_HOME_PAGE_URL", view_of(conf->home_page_url));
    if (conf->bar_options.len)
        add_param(list, "TESSALINE_BAR_OPTIONS", view_of(conf->bar_options));
    // The request's conditions are left out: nginx's not-modified filter
    // compares them with the headers, as for every other response it sends.
    if (conf->cache_headers)
        add_param(list, "TESSALINE_CACHE_HEADERS", "1");
    u_char max_body[NGX_OFF_T_LEN];
    if (conf->max_body != NGX_CONF_UNSET) {
        u_char *end = ngx_sprintf(max_body, "%O", conf->max_body);
        add_param(list, "TESSALINE_MAX_BODY",
                  {reinterpret_cast<const char *>(max_body), static_cast<std::size_t>(end - max_body)});
    }
    if (conf->source_charset.len)
        add_param(list, "TESSALINE_SOURCE_CHARSET", view_of(conf->source_charset));
    if (conf->source_declared)
        add_param(list, "TESSALINE_SOURCE_DECLARED", "1");
    if (conf->form_charset)
        add_param(list, "TESSALINE_FORM_CHARSET", "1");
    if (conf->keep_links)
        add_param(list, "TESSALINE_KEEP_LINKS", "1");
    return !list.failed;
}

// --- the response ---

bool set_status(ngx_http_request_t *r, const Answer &answer)
{
    r->headers_out.status = static_cast<ngx_uint_t>(answer.status);
    if (answer.reason.empty())
        return true;
    // The gateway's own words, which are not always nginx's.
    auto *line = static_cast<u_char *>(ngx_pnalloc(r->pool, NGX_INT_T_LEN + 1 + answer.reason.size()));
    if (!line)
        return false;
    u_char *end = ngx_sprintf(line, "%i %*s", static_cast<ngx_int_t>(answer.status), answer.reason.size(),
                              answer.reason.data());
    r->headers_out.status_line = {static_cast<std::size_t>(end - line), line};
    return true;
}

bool set_location(ngx_http_request_t *r, std::string_view location)
{
    auto *line = static_cast<ngx_table_elt_t *>(ngx_list_push(&r->headers_out.headers));
    char *value = pool_text(r->pool, location);
    if (!line || !value)
        return false;
    line->hash = 1;
    ngx_str_set(&line->key, "Location");
    line->value = {location.size(), reinterpret_cast<u_char *>(value)};
    line->lowcase_key = nullptr;
    r->headers_out.location = line;
    return true;
}

bool set_etag(ngx_http_request_t *r, std::string_view etag)
{
    auto *line = static_cast<ngx_table_elt_t *>(ngx_list_push(&r->headers_out.headers));
    char *value = pool_text(r->pool, etag);
    if (!line || !value)
        return false;
    line->hash = 1;
    ngx_str_set(&line->key, "ETag");
    line->value = {etag.size(), reinterpret_cast<u_char *>(value)};
    line->lowcase_key = nullptr;
    r->headers_out.etag = line;
    return true;
}

// An error's page (error_page 404 /cgi-bin/to88592.exe/err404.html): nginx
// sends it with the error's status, and it carries no validators, so that no
// cache keeps it as the page asked for. "error_page 404 =200 ..." makes it a
// page like any other.
bool shows_an_error(const ngx_http_request_t *r)
{
    return r->err_status >= NGX_HTTP_BAD_REQUEST;
}

bool set_headers(ngx_http_request_t *r, const Answer &answer)
{
    if (!set_status(r, answer))
        return false;
    if (!answer.media_type.empty()) {
        constexpr std::string_view label = "; charset=";
        std::size_t size = answer.media_type.size() + (answer.charset.empty() ? 0 : label.size() + answer.charset.size());
        auto *type = static_cast<u_char *>(ngx_pnalloc(r->pool, size));
        if (!type)
            return false;
        u_char *end = ngx_cpymem(type, answer.media_type.data(), answer.media_type.size());
        if (!answer.charset.empty()) {
            end = ngx_cpymem(end, label.data(), label.size());
            end = ngx_cpymem(end, answer.charset.data(), answer.charset.size());
        }
        r->headers_out.content_type = {size, type};
        // nginx counts the media type alone, as its own modules do.
        r->headers_out.content_type_len = answer.media_type.size();
    }
    if (!answer.etag.empty() && !shows_an_error(r) && !set_etag(r, answer.etag))
        return false;
    return answer.location.empty() || set_location(r, answer.location);
}

// A page the gateway made whole (a redirect, "Not Found", a bad code name,
// the chooser).
ngx_int_t send_page(ngx_http_request_t *r, const Answer &answer)
{
    if (!set_headers(r, answer))
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    r->headers_out.content_length_n = static_cast<off_t>(answer.page.size());
    ngx_int_t rc = ngx_http_send_header(r);
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only)
        return rc;
    auto *b = static_cast<ngx_buf_t *>(ngx_calloc_buf(r->pool));
    char *body = pool_text(r->pool, answer.page);
    if (!b || !body)
        return NGX_ERROR;
    b->pos = reinterpret_cast<u_char *>(body);
    b->last = b->pos + answer.page.size();
    b->memory = answer.page.empty() ? 0 : 1;
    b->last_buf = r == r->main ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = b->last_buf || b->memory ? 0 : 1;
    ngx_chain_t out{b, nullptr};
    return ngx_http_output_filter(r, &out);
}

// The document as a file buffer through nginx's output path; the body
// filter converts what the copy filter reads of it. The request's pool
// closes the file.
ngx_int_t send_document(ngx_http_request_t *r, TessalineRequest *ctx, const Answer &answer, ngx_str_t path)
{
    if (!set_headers(r, answer))
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    r->headers_out.content_length_n = -1;  // the bar and the directives change the length
    r->headers_out.last_modified_time = shows_an_error(r) ? -1 : answer.modified.tv_sec;
    r->allow_ranges = 0;
    r->filter_need_in_memory = 1;
    ctx->feeding = true;
    ctx->buffer_bytes = static_cast<std::size_t>(std::min<off_t>(answer.size + out_buffer_slack, out_buffer_bytes));
    ngx_int_t rc = ngx_http_send_header(r);
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        ctx->feeding = false;
        return rc;
    }
    auto *b = static_cast<ngx_buf_t *>(ngx_calloc_buf(r->pool));
    auto *f = static_cast<ngx_file_t *>(ngx_pcalloc(r->pool, sizeof(ngx_file_t)));
    if (!b || !f)
        return NGX_ERROR;
    b->file = f;
    b->file_pos = 0;
    b->file_last = answer.size;
    b->in_file = b->file_last ? 1 : 0;
    b->last_buf = r == r->main ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = b->last_buf || b->in_file ? 0 : 1;
    f->fd = answer.document;
    f->name = path;
    f->log = r->connection->log;
    ngx_chain_t out{b, nullptr};
    return ngx_http_output_filter(r, &out);
}

// Hands the answer's document to the request's pool, which closes it with
// the request: its path in the pool, or an empty one when that failed (the
// document is then closed).
ngx_str_t keep_document(ngx_http_request_t *r, Answer &answer)
{
    ngx_pool_cleanup_t *cleanup = ngx_pool_cleanup_add(r->pool, sizeof(ngx_pool_cleanup_file_t));
    char *name = pool_text(r->pool, answer.path);
    if (!cleanup || !name) {
        close_answer(answer);
        return {};
    }
    auto *closing = static_cast<ngx_pool_cleanup_file_t *>(cleanup->data);
    closing->fd = answer.document;
    closing->name = reinterpret_cast<u_char *>(name);
    closing->log = r->connection->log;
    cleanup->handler = ngx_pool_cleanup_file;
    return {answer.path.size(), reinterpret_cast<u_char *>(name)};
}

// The gateway's lines go into the request's error log, as nginx's own do,
// at the levels nginx gives the like: a missing file as an error (unless the
// location says log_not_found off), a failed read as critical.
void log_to_nginx(void *target, LogReason reason, std::string_view line)
{
    auto *r = static_cast<ngx_http_request_t *>(target);
    auto *core = static_cast<ngx_http_core_loc_conf_t *>(ngx_http_get_module_loc_conf(r, ngx_http_core_module));
    if (reason == LogReason::not_found && !core->log_not_found)
        return;
    ngx_uint_t level = reason == LogReason::read_failed ? NGX_LOG_CRIT : NGX_LOG_ERR;
    ngx_log_error(level, r->connection->log, 0, "%*s", line.size(), line.data());
}

ngx_int_t tessaline_handler(ngx_http_request_t *r)
{
    if (!(r->method & (NGX_HTTP_GET | NGX_HTTP_HEAD | NGX_HTTP_POST)))
        return NGX_HTTP_NOT_ALLOWED;
    ngx_int_t rc = ngx_http_discard_request_body(r);
    if (rc != NGX_OK)
        return rc;
    // An alias would map the document's path as if it began with the
    // location's name: every document would be looked for in the wrong place.
    auto *core = static_cast<ngx_http_core_loc_conf_t *>(ngx_http_get_module_loc_conf(r, ngx_http_core_module));
    if (core->alias) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "tessaline: the location has an alias; the documents need its root");
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    TessalineRequest *ctx = create_request(r);
    if (!ctx)
        return NGX_HTTP_INTERNAL_SERVER_ERROR;

    ParamList params{r->pool, 0, {}, false};
    if (!build_params(r, params, split_gateway_url(view_of(r->uri))))
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    // nginx reads no body for the gateway (it has no use for the fields):
    // only the body's length is looked at. The answer lives no longer than
    // this call: what a request keeps is in its pool.
    Answer answer{};
    {
        SwappedIn swapped(ctx->run);
        request_params = params.texts;
        read_request_env();
        request_params = nullptr;
        log_to(log_to_nginx, r, true);
        // The script name stands for the program, which nginx does not run.
        decide_answer(answer, request_env.script_name);
        // Anything but a plain file (a named pipe, a device) would stall the
        // worker or never end.
        if (answer.kind == AnswerKind::document && !answer.regular_file) {
            log_failure(LogReason::not_a_file, 0);
            answer_not_found(answer);
        }
        log_to(nullptr, nullptr, false);
    }
    if (answer.kind != AnswerKind::document)
        return send_page(r, answer);
    ngx_str_t path = keep_document(r, answer);
    if (!path.data)
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    return send_document(r, ctx, answer, path);
}

// --- the body filter ---

// The output stream's sink between calls, when no request is in place:
// whatever were written then would be dropped.
bool no_request(void *, const char *, std::size_t)
{
    return false;
}

// The output stream's sink: the bytes go into the request's buffers.
bool append_to_chain(void *target, const char *bytes, std::size_t n)
{
    auto *ctx = static_cast<TessalineRequest *>(target);
    ngx_http_request_t *r = ctx->request;
    while (n > 0) {
        ngx_buf_t *b = ctx->filling;
        if (!b || b->last == b->end) {
            ngx_chain_t *link = ngx_chain_get_free_buf(r->pool, &ctx->free);
            if (!link)
                return false;
            b = link->buf;
            if (!b->start) {
                b->start = static_cast<u_char *>(ngx_palloc(r->pool, ctx->buffer_bytes));
                if (!b->start)
                    return false;
                b->end = b->start + ctx->buffer_bytes;
                b->temporary = 1;
                b->tag = &ngx_http_tessaline_module;
            }
            b->pos = b->last = b->start;
            ctx->filling = b;
            link->next = nullptr;
            *ctx->out_end = link;
            ctx->out_end = &link->next;
        }
        std::size_t room = std::min(n, static_cast<std::size_t>(b->end - b->last));
        b->last = ngx_cpymem(b->last, bytes, room);
        bytes += room;
        n -= room;
    }
    return true;
}

bool reader_lags(const TessalineRequest *ctx)
{
    std::size_t unsent = 0;
    for (const ngx_chain_t *link = ctx->busy; link; link = link->next)
        ++unsent;
    return unsent >= max_unsent_buffers;
}

// A buffer without bytes that carries the end or a flush on.
bool append_marker(TessalineRequest *ctx, const ngx_buf_t &from)
{
    ngx_http_request_t *r = ctx->request;
    ngx_chain_t *link = ngx_alloc_chain_link(r->pool);
    auto *b = static_cast<ngx_buf_t *>(ngx_calloc_buf(r->pool));
    if (!link || !b)
        return false;
    b->last_buf = from.last_buf;
    b->last_in_chain = from.last_in_chain;
    b->flush = from.flush;
    b->sync = !b->last_buf && !b->flush ? 1 : 0;
    link->buf = b;
    link->next = nullptr;
    ctx->filling = nullptr;
    *ctx->out_end = link;
    ctx->out_end = &link->next;
    return true;
}

// Feeds the first held buffer to the gateway; its output is in ctx->out.
ngx_int_t feed_held_buffer(TessalineRequest *ctx)
{
    ngx_http_request_t *r = ctx->request;
    ngx_chain_t *link = ctx->held;
    ctx->held = link->next;
    ngx_buf_t *b = link->buf;
    ngx_free_chain(r->pool, link);
    if (ctx->finished) {
        b->pos = b->last;
        return NGX_OK;
    }
    if (!ngx_buf_in_memory(b) && ngx_buf_size(b) > 0) {
        ngx_log_error(NGX_LOG_ALERT, r->connection->log, 0, "tessaline: a document buffer is not in memory");
        return NGX_ERROR;
    }
    bool ended = b->last_buf || b->last_in_chain;
    {
        SwappedIn swapped(ctx->run);
        output_to(append_to_chain, ctx);
        if (ngx_buf_in_memory(b)) {
            feed_document(ctx->feed, {reinterpret_cast<const char *>(b->pos), static_cast<std::size_t>(b->last - b->pos)});
            b->pos = b->last;
        }
        if (ended)
            finish_document(ctx->feed);
        output_flush();
    }
    bool failed = request_output.failed;
    output_to(no_request, nullptr);
    if (failed)
        return NGX_ERROR;
    ctx->finished = ended;
    if ((ended || b->flush) && !append_marker(ctx, *b))
        return NGX_ERROR;
    return NGX_OK;
}

ngx_int_t tessaline_body_filter(ngx_http_request_t *r, ngx_chain_t *in)
{
    auto *ctx = static_cast<TessalineRequest *>(ngx_http_get_module_ctx(r, ngx_http_tessaline_module));
    if (!ctx || !ctx->feeding)
        return next_body_filter(r, in);
    if (in && ngx_chain_add_copy(r->pool, &ctx->held, in) != NGX_OK)
        return NGX_ERROR;

    // Always passes on at least once: a call without buffers is how nginx
    // asks the filters below to send what they hold.
    ngx_int_t rc = NGX_OK;
    bool passed = false;
    while (!passed || (ctx->held && !reader_lags(ctx))) {
        if (ctx->held && !reader_lags(ctx) && feed_held_buffer(ctx) != NGX_OK)
            return NGX_ERROR;
        rc = next_body_filter(r, ctx->out);
        ngx_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &ctx->out, &ngx_http_tessaline_module);
        ctx->out_end = &ctx->out;
        ctx->filling = nullptr;
        passed = true;
        if (rc == NGX_ERROR)
            return NGX_ERROR;
    }
    if (ctx->held) {
        r->buffered |= tessaline_buffered;
        return NGX_AGAIN;
    }
    r->buffered &= ~tessaline_buffered;
    return rc;
}

// --- configuration ---

char *enable_tessaline(ngx_conf_t *cf, ngx_command_t *, void *)
{
    auto *core = static_cast<ngx_http_core_loc_conf_t *>(ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module));
    core->handler = tessaline_handler;
    return NGX_CONF_OK;
}

// The directive's words joined by single spaces, as the setting holds them:
// "tessaline_bar_options UTF8 WHICH;".
char *set_words(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *field = reinterpret_cast<ngx_str_t *>(static_cast<char *>(conf) + cmd->offset);
    if (field->data)
        return const_cast<char *>("is duplicate");
    const auto *words = static_cast<ngx_str_t *>(cf->args->elts);
    std::size_t length = 0;
    for (ngx_uint_t i = 1; i < cf->args->nelts; ++i)
        length += words[i].len + 1;
    auto *text = static_cast<u_char *>(ngx_pnalloc(cf->pool, length));
    if (!text)
        return static_cast<char *>(NGX_CONF_ERROR);
    u_char *end = text;
    for (ngx_uint_t i = 1; i < cf->args->nelts; ++i) {
        if (i > 1)
            *end++ = ' ';
        end = ngx_cpymem(end, words[i].data, words[i].len);
    }
    field->data = text;
    field->len = static_cast<std::size_t>(end - text);
    return NGX_CONF_OK;
}

void *create_conf(ngx_conf_t *cf)
{
    auto *conf = static_cast<TessalineConf *>(ngx_pcalloc(cf->pool, sizeof(TessalineConf)));
    if (conf) {
        conf->charset_label = NGX_CONF_UNSET;
        conf->allow_dotfiles = NGX_CONF_UNSET;
        conf->max_body = NGX_CONF_UNSET;
        conf->cache_headers = NGX_CONF_UNSET;
        conf->source_declared = NGX_CONF_UNSET;
        conf->form_charset = NGX_CONF_UNSET;
        conf->keep_links = NGX_CONF_UNSET;
    }
    return conf;
}

char *merge_conf(ngx_conf_t *, void *parent, void *child)
{
    auto *outer = static_cast<TessalineConf *>(parent);
    auto *conf = static_cast<TessalineConf *>(child);
    ngx_conf_merge_value(conf->charset_label, outer->charset_label, 0);
    ngx_conf_merge_str_value(conf->document_roots, outer->document_roots, "");
    ngx_conf_merge_value(conf->allow_dotfiles, outer->allow_dotfiles, 0);
    ngx_conf_merge_str_value(conf->home_page_url, outer->home_page_url, "");
    ngx_conf_merge_str_value(conf->bar_options, outer->bar_options, "");
    ngx_conf_merge_value(conf->cache_headers, outer->cache_headers, 0);
    if (conf->max_body == NGX_CONF_UNSET)
        conf->max_body = outer->max_body;  // still unset: the gateway's own default
    ngx_conf_merge_str_value(conf->source_charset, outer->source_charset, "");
    ngx_conf_merge_value(conf->source_declared, outer->source_declared, 0);
    ngx_conf_merge_value(conf->form_charset, outer->form_charset, 0);
    ngx_conf_merge_value(conf->keep_links, outer->keep_links, 0);
    return NGX_CONF_OK;
}

// Whether a server's first name, as written, names a host. Debian's
// catch-all "_", no name, a wildcard ("*.example.com", ".example.com",
// "www.example.*") and a regular expression ("~...") only match requests.
bool names_a_host(const ngx_http_server_name_t &name)
{
#if (NGX_PCRE)
    if (name.regex)
        return false;
#endif
    std::string_view text = view_of(name.name);
    return !text.empty() && text != "_" && text[0] != '.' && text[0] != '~' &&
           text.find('*') == std::string_view::npos;
}

void *create_server(ngx_conf_t *cf)
{
    return ngx_pcalloc(cf->pool, sizeof(TessalineServer));
}

// The names as written last only while nginx reads its configuration (its
// own server_name keeps the first, a leading "." cut off): they are judged now.
char *merge_server(ngx_conf_t *cf, void *, void *child)
{
    auto *own = static_cast<TessalineServer *>(child);
    const auto *core = static_cast<ngx_http_core_srv_conf_t *>(ngx_http_conf_get_module_srv_conf(cf, ngx_http_core_module));
    const auto *names = static_cast<const ngx_http_server_name_t *>(core->server_names.elts);
    own->named = core->server_names.nelts > 0 && names_a_host(names[0]);
    return NGX_CONF_OK;
}

ngx_int_t install_filter(ngx_conf_t *)
{
    next_body_filter = ngx_http_top_body_filter;
    ngx_http_top_body_filter = tessaline_body_filter;
    return NGX_OK;
}

ngx_command_t commands[] = {
    {ngx_string("tessaline"), NGX_HTTP_LOC_CONF | NGX_CONF_NOARGS, enable_tessaline, 0, 0, nullptr},
    {ngx_string("tessaline_charset_label"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(TessalineConf, charset_label), nullptr},
    {ngx_string("tessaline_document_roots"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1, ngx_conf_set_str_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(TessalineConf, document_roots), nullptr},
    {ngx_string("tessaline_allow_dotfiles"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(TessalineConf, allow_dotfiles), nullptr},
    {ngx_string("tessaline_max_body"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1, ngx_conf_set_off_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(TessalineConf, max_body), nullptr},
    {ngx_string("tessaline_home_page_url"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1, ngx_conf_set_str_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(TessalineConf, home_page_url), nullptr},
    {ngx_string("tessaline_bar_options"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_1MORE, set_words,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(TessalineConf, bar_options), nullptr},
    {ngx_string("tessaline_cache_headers"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(TessalineConf, cache_headers), nullptr},
    {ngx_string("tessaline_source_charset"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1, ngx_conf_set_str_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(TessalineConf, source_charset), nullptr},
    {ngx_string("tessaline_source_declared"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(TessalineConf, source_declared), nullptr},
    {ngx_string("tessaline_form_charset"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(TessalineConf, form_charset), nullptr},
    {ngx_string("tessaline_keep_links"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(TessalineConf, keep_links), nullptr},
    ngx_null_command,
};

ngx_http_module_t module_context = {
    nullptr,         // preconfiguration
    install_filter,  // postconfiguration
    nullptr,         // create main configuration
    nullptr,         // init main configuration
    create_server,   // create server configuration
    merge_server,    // merge server configuration
    create_conf,     // create location configuration
    merge_conf,      // merge location configuration
};

}  // namespace

ngx_module_t ngx_http_tessaline_module = {
    NGX_MODULE_V1,
    &module_context,
    commands,
    NGX_HTTP_MODULE,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    NGX_MODULE_V1_PADDING,
};
