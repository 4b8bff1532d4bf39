// ngx_http_tessaline_module: nginx answers the gateway's URLs itself. The
// directive "tessaline;" makes a location's handler take the request as the
// CGI gateway would: the gateway's own pages (the chooser, a bad code name,
// the redirect of a type it does not serve) it answers at once; for a
// document it redirects the request internally to the document's path, so
// that nginx finds and guards the file by its own rules (locations, alias,
// index, try_files, access and authentication), and its header and body
// filters then make nginx's answer the gateway's, feeding the copy filter's
// buffers through the gateway's document feed.
extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "gateway/answer.h"
#include "gateway/document.h"
#include "gateway/document_feed.h"
#include "gateway/exchange.h"
#include "gateway/gateway_url.h"
#include "request/log.h"
#include "request/output.h"
#include "request/request.h"
#include "text/text.h"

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

// A location's settings, each one its directive gave or else the
// enclosing level's.
struct TessalineConf {
    Settings                            settings;
    std::array<bool, setting_count>     given;  // by a directive at this level or above
};

// What the module takes from a server's own configuration.
struct TessalineServer {
    ngx_flag_t named;  // its first server_name names a host, which redirects then name
};

// One request's share of the gateway, kept in the request's pool.
struct TessalineRequest {
    Exchange             x;         // the request's exchange with the gateway
    ngx_http_request_t  *request;
    ngx_chain_t         *held;      // buffers received, not fed yet (the reader lags)
    ngx_chain_t         *out;       // buffers written by the current call
    ngx_chain_t        **out_end;   // where the next one is linked
    ngx_buf_t           *filling;   // the last of out while bytes may be added to it
    std::size_t          buffer_bytes;  // the size of the output buffers
    ngx_chain_t         *free;      // sent buffers, ready for reuse
    ngx_chain_t         *busy;      // buffers still on their way to the reader
    bool                 handed;    // the document's path is nginx's to serve: its response is the gateway's
    bool                 feeding;   // the body is the document to convert
    bool                 finished;  // the last buffer has been fed
};

ngx_http_output_header_filter_pt next_header_filter;
ngx_http_output_body_filter_pt next_body_filter;

// The worker's own: an nginx worker runs one filter call at a time, and each
// call leaves the buffer empty. The trees are kept open from request to request.
OutputBuffer out_room;
TreeCache worker_trees;

bool append_to_chain(void *target, const char *bytes, std::size_t n);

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

// The request's share, also after an internal redirect, which forgets every
// module's context: the pool still holds it.
TessalineRequest *request_context(ngx_http_request_t *r)
{
    if (auto *ctx = static_cast<TessalineRequest *>(ngx_http_get_module_ctx(r, ngx_http_tessaline_module)))
        return ctx;
    if (!r->internal)
        return nullptr;
    for (ngx_pool_cleanup_t *c = r->pool->cleanup; c; c = c->next) {
        // A subrequest shares its parent's pool: each share names its own request.
        if (c->handler == destroy_request && static_cast<TessalineRequest *>(c->data)->request == r) {
            auto *ctx = static_cast<TessalineRequest *>(c->data);
            ngx_http_set_ctx(r, ctx, ngx_http_tessaline_module);
            return ctx;
        }
    }
    return nullptr;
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

// The request as a CGI server would hand it to the gateway (but for the
// document's file, which nginx finds), and the location's settings.
bool fill_exchange(ngx_http_request_t *r, Exchange &x, const GatewayUrl &url)
{
    const auto *conf = static_cast<TessalineConf *>(ngx_http_get_module_loc_conf(r, ngx_http_tessaline_module));
    const auto *server = static_cast<ngx_http_core_srv_conf_t *>(ngx_http_get_module_srv_conf(r, ngx_http_core_module));
    auto *port = static_cast<u_char *>(ngx_pnalloc(r->pool, NGX_INT_T_LEN));
    if (!port)
        return false;
    RequestEnv &request = x.request;
    request = {};
    request.gateway_interface = "CGI/1.1";
    request.server_software = NGINX_VER;
    request.server_protocol = view_of(r->http_protocol);
    request.server_name = server_name_of(r, *server);
    request.server_port = server_port_of(r, port, NGX_INT_T_LEN);
    request.request_method = view_of(r->method_name);
    request.script_name = url.script_name;
    request.query_string = view_of(r->args);
    request.remote_addr = view_of(r->connection->addr_text);
    request.path_info = url.path_info;
    if (r->headers_in.content_type)
        request.content_type = view_of(r->headers_in.content_type->value);
    if (r->headers_in.content_length)
        request.content_length = decimal_to_int32(view_of(r->headers_in.content_length->value));
    x.server = {};
    if (r->headers_in.if_none_match)
        x.server.if_none_match = view_of(r->headers_in.if_none_match->value);
    if (r->headers_in.if_modified_since)
        x.server.if_modified_since = view_of(r->headers_in.if_modified_since->value);
#if (NGX_HTTP_SSL)
    x.server.https = r->connection->ssl != nullptr;
#endif
    // An error's page (error_page 404 /cgi-bin/to88592.exe/err404.html) keeps
    // the error's status; "error_page 404 =200 ..." makes it a page like any other.
    x.server.error_status = r->err_status >= NGX_HTTP_BAD_REQUEST ? static_cast<int>(r->err_status) : 0;
    x.settings = conf->settings;
    return true;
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
    if (!answer.etag.empty() && !set_etag(r, answer.etag))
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

// The document's path as nginx serves it, GET for a form posted to a page
// (nginx's static files take no POST; the gateway reads no body).
ngx_int_t hand_to_nginx(ngx_http_request_t *r, TessalineRequest *ctx)
{
    static ngx_str_t get = ngx_string("GET");
    std::string_view path = ctx->x.request.path_info;
    ngx_str_t uri{path.size(), reinterpret_cast<u_char *>(const_cast<char *>(path.data()))};
    if (r->method == NGX_HTTP_POST) {
        r->method = NGX_HTTP_GET;
        r->method_name = get;
    }
    // The conditions are the gateway's to answer, by its own tag, as for
    // every other front end; nginx's filter would answer them by its own.
    r->disable_not_modified = 1;
    ctx->handed = true;
    return ngx_http_internal_redirect(r, &uri, &r->args);
}

ngx_int_t tessaline_handler(ngx_http_request_t *r)
{
    if (!(r->method & (NGX_HTTP_GET | NGX_HTTP_HEAD | NGX_HTTP_POST)))
        return NGX_HTTP_NOT_ALLOWED;
    ngx_int_t rc = ngx_http_discard_request_body(r);
    if (rc != NGX_OK)
        return rc;
    TessalineRequest *ctx = create_request(r);
    // The URL in the pool, which the request's texts are views of, whatever
    // the redirect makes of r->uri.
    char *uri = pool_text(r->pool, view_of(r->uri));
    if (!ctx || !uri)
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    Exchange &x = ctx->x;
    // nginx reads no body for the gateway (it has no use for the fields):
    // only the body's length is looked at.
    if (!fill_exchange(r, x, split_gateway_url({uri, r->uri.len})))
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    x.log = {log_to_nginx, r, true};
    x.tree_cache = &worker_trees;
    output_to(x.out, out_room.bytes, append_to_chain, ctx);
    // The script name stands for the program, which nginx does not run.
    decide_server_answer(x, x.request.script_name);
    if (x.answer.kind != AnswerKind::document)
        return send_page(r, x.answer);
    return hand_to_nginx(r, ctx);
}

// --- the header filter ---

// A redirect nginx makes within the document's own path (a folder asked for
// without its slash) stays in the gateway: the server's address by the
// gateway's rules, the gateway's script, the path nginx gives.
bool keep_redirect_in_gateway(ngx_http_request_t *r, const Exchange &x)
{
    ngx_table_elt_t *location = r->headers_out.location;
    std::string_view target = location ? view_of(location->value) : std::string_view();
    std::string_view asked = x.request.path_info;
    if (!target.starts_with('/') || !target.starts_with(asked))
        return true;
    std::string value = x.server.https ? "https://" : "http://";
    value.append(x.request.server_name).append(":").append(x.request.server_port);
    value.append(x.request.script_name).append(target);
    char *copy = pool_text(r->pool, value);
    if (!copy)
        return false;
    location->value = {value.size(), reinterpret_cast<u_char *>(copy)};
    return true;
}

// The status of the file at path: nginx's static module opened it for the
// request and left its descriptor in the pool's cleanup, to be closed with
// the request; that file is the one it sends, and its status costs no walk
// of the path. A file from nginx's open file cache (or none) is looked up by
// its path.
bool status_of_served_file(ngx_http_request_t *r, const char *path, struct stat &file)
{
    for (ngx_pool_cleanup_t *c = r->pool->cleanup; c; c = c->next) {
        if (c->handler != ngx_pool_cleanup_file)
            continue;
        const auto *opened = static_cast<const ngx_pool_cleanup_file_t *>(c->data);
        if (opened->name && std::strcmp(reinterpret_cast<const char *>(opened->name), path) == 0)
            return ::fstat(opened->fd, &file) == 0;
    }
    return ::stat(path, &file) == 0;
}

// nginx's answer for the file a gateway URL named: the file's own page (or
// an error document's, with its error) becomes the gateway's document, with
// the gateway's type, charset and tag; a file of a type the gateway does not
// serve, the gateway's redirect to the server's own address; any other
// answer (an error, a redirect, 304) is nginx's as it stands.
ngx_int_t take_nginx_answer(ngx_http_request_t *r, TessalineRequest *ctx)
{
    Exchange &x = ctx->x;
    ngx_uint_t status = r->headers_out.status;
    if (status == NGX_HTTP_MOVED_PERMANENTLY || status == NGX_HTTP_MOVED_TEMPORARILY)
        return keep_redirect_in_gateway(r, x) ? next_header_filter(r) : NGX_ERROR;
    if (status != NGX_HTTP_OK && (x.server.error_status == 0 || status != static_cast<ngx_uint_t>(x.server.error_status)))
        return next_header_filter(r);
    ngx_str_t path{};
    std::size_t root = 0;
    u_char *end = ngx_http_map_uri_to_path(r, &path, &root, 0);
    if (!end)
        return next_header_filter(r);
    path.len = static_cast<std::size_t>(end - path.data);
    struct stat file{};
    if (!status_of_served_file(r, reinterpret_cast<const char *>(path.data), file))
        return next_header_filter(r);  // not a file nginx serves from the disk: its own answer
    if (!take_served_document(x, view_of(path), file)) {
        // The gateway's redirect, its body the file nginx would send: none.
        if (!set_headers(r, x.answer))
            return NGX_ERROR;
        r->headers_out.content_length_n = 0;
        r->headers_out.content_type.len = 0;
        r->headers_out.content_type_len = 0;
        r->headers_out.last_modified_time = -1;
        ngx_http_clear_content_length(r);
        ngx_http_clear_etag(r);
        ngx_http_clear_accept_ranges(r);
        r->header_only = 1;
        return next_header_filter(r);
    }
    const Answer &answer = x.answer;
    ngx_http_clear_etag(r);
    if (answer.kind == AnswerKind::not_modified) {
        // The reader holds the page as the gateway sends it: its tag and date alone.
        if (!set_headers(r, answer))
            return NGX_ERROR;
        r->headers_out.content_type.len = 0;
        r->headers_out.content_type_len = 0;
        ngx_http_clear_content_length(r);
        ngx_http_clear_accept_ranges(r);
        r->header_only = 1;
        return next_header_filter(r);
    }
    if (!set_headers(r, answer))
        return NGX_ERROR;
    // The bar and the directives change the length, and no range of the
    // converted page is where it is in the file.
    r->headers_out.content_length_n = -1;
    ngx_http_clear_content_length(r);
    ngx_http_clear_accept_ranges(r);
    r->allow_ranges = 0;
    // A page shown for an error carries no validators: the gateway gave it no tag.
    if (answer.status >= NGX_HTTP_BAD_REQUEST)
        ngx_http_clear_last_modified(r);
    r->filter_need_in_memory = 1;
    ctx->feeding = true;
    ctx->buffer_bytes = static_cast<std::size_t>(std::min<off_t>(answer.size + out_buffer_slack, out_buffer_bytes));
    start_document(x);
    return next_header_filter(r);
}

ngx_int_t tessaline_header_filter(ngx_http_request_t *r)
{
    TessalineRequest *ctx = request_context(r);
    if (!ctx || !ctx->handed)
        return next_header_filter(r);
    ctx->handed = false;  // the answer to the gateway URL, taken once
    return take_nginx_answer(r, ctx);
}

// --- the body filter ---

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
    Exchange &x = ctx->x;
    x.log = {log_to_nginx, r, true};
    if (ngx_buf_in_memory(b)) {
        feed_document(x, {reinterpret_cast<const char *>(b->pos), static_cast<std::size_t>(b->last - b->pos)});
        b->pos = b->last;
    }
    if (ended)
        finish_document(x);
    output_flush(x.out);
    if (x.out.failed)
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

// The directive's words joined by single spaces, as a words setting holds
// them: "tessaline_bar_options UTF8 WHICH;".
bool join_words(ngx_conf_t *cf, ngx_str_t &joined)
{
    const auto *words = static_cast<ngx_str_t *>(cf->args->elts);
    std::size_t length = 0;
    for (ngx_uint_t i = 1; i < cf->args->nelts; ++i)
        length += words[i].len + 1;
    auto *text = static_cast<u_char *>(ngx_pnalloc(cf->pool, length));
    if (!text)
        return false;
    u_char *end = text;
    for (ngx_uint_t i = 1; i < cf->args->nelts; ++i) {
        if (i > 1)
            *end++ = ' ';
        end = ngx_cpymem(end, words[i].data, words[i].len);
    }
    joined = {static_cast<std::size_t>(end - text), text};
    return true;
}

// Any setting's directive: cmd->post is its row. The texts stay nginx's,
// which keeps its configuration for as long as it serves by it.
char *set_setting_directive(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *own = static_cast<TessalineConf *>(conf);
    const auto &row = *static_cast<const SettingRow *>(cmd->post);
    auto index = static_cast<std::size_t>(&row - site_settings.data());
    if (own->given[index])
        return const_cast<char *>("is duplicate");
    const auto *words = static_cast<ngx_str_t *>(cf->args->elts);
    ngx_str_t value = words[1];
    if (takes_words(row.kind) && !join_words(cf, value))
        return static_cast<char *>(NGX_CONF_ERROR);
    std::string_view text = view_of(value);
    if (row.kind == SettingKind::flag || row.kind == SettingKind::log) {
        // nginx's own switches: "on" or "off" and nothing else.
        bool on = equal_nocase(text, "on");
        if (!on && !equal_nocase(text, "off")) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "%s", refused_setting_text(row, row.nginx, text).c_str());
            return static_cast<char *>(NGX_CONF_ERROR);
        }
        set_setting(own->settings, row, on ? "1" : "0");
    } else if (row.kind == SettingKind::bytes) {
        // A size as nginx writes one: "1048576", "512k", "1m".
        off_t bytes = ngx_parse_offset(&value);
        if (bytes == NGX_ERROR || bytes > largest_max_body)
            return const_cast<char *>("takes a size in bytes");
        own->settings.*row.bytes = bytes;
    } else if (set_setting(own->settings, row, text) == SettingValue::refused) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "%s", refused_setting_text(row, row.nginx, text).c_str());
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    if (row.gateway_opens)
        ngx_conf_log_error(NGX_LOG_WARN, cf, 0,
                           "\"%V\" changes nothing in nginx: its locations, root, alias, index and access rules "
                           "decide which files are read", &cmd->name);
    own->given[index] = true;
    return NGX_CONF_OK;
}

void *create_conf(ngx_conf_t *cf)
{
    void *room = ngx_palloc(cf->pool, sizeof(TessalineConf));
    return room ? new (room) TessalineConf{default_settings, {}} : nullptr;
}

// A setting no directive gave at this level is the enclosing level's.
char *merge_conf(ngx_conf_t *, void *parent, void *child)
{
    const auto *outer = static_cast<TessalineConf *>(parent);
    auto *conf = static_cast<TessalineConf *>(child);
    for (std::size_t i = 0; i < site_settings.size(); ++i) {
        if (!conf->given[i] && outer->given[i]) {
            copy_setting(conf->settings, outer->settings, site_settings[i]);
            conf->given[i] = true;
        }
    }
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
    next_header_filter = ngx_http_top_header_filter;
    ngx_http_top_header_filter = tessaline_header_filter;
    next_body_filter = ngx_http_top_body_filter;
    ngx_http_top_body_filter = tessaline_body_filter;
    return NGX_OK;
}

// "tessaline;" and one directive for each setting, in main, server and location blocks.
std::array<ngx_command_t, 1 + setting_count + 1> make_commands()
{
    std::array<ngx_command_t, 1 + setting_count + 1> commands{};
    commands[0] = {ngx_string("tessaline"), NGX_HTTP_LOC_CONF | NGX_CONF_NOARGS, enable_tessaline, 0, 0, nullptr};
    for (std::size_t i = 0; i < setting_count; ++i) {
        const SettingRow &row = site_settings[i];
        ngx_uint_t arguments = takes_words(row.kind) ? NGX_CONF_1MORE : NGX_CONF_TAKE1;
        commands[1 + i] = {{row.nginx.size(), reinterpret_cast<u_char *>(const_cast<char *>(row.nginx.data()))},
                           NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | arguments,
                           set_setting_directive,
                           NGX_HTTP_LOC_CONF_OFFSET,
                           0,
                           const_cast<SettingRow *>(&row)};
    }
    commands.back() = ngx_null_command;
    return commands;
}

std::array<ngx_command_t, 1 + setting_count + 1> commands = make_commands();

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
    commands.data(),
    NGX_HTTP_MODULE,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    NGX_MODULE_V1_PADDING,
};
