// One exchange between a reader and the gateway: everything one request is
// answered from and written to. A front end (CGI, FastCGI, a server's module,
// render) fills in the request, the settings and where the response and the
// log lines go, and hands the exchange by reference to the core, which keeps
// all its working state here. Nothing of a request lives anywhere else; what
// the core keeps beyond an exchange is immutable (the encoding tables) or the
// front end's (its buffers, its resolved trees).
#pragma once

#include <span>
#include <string>

#include "gateway/answer.h"
#include "gateway/bar.h"
#include "gateway/confinement.h"
#include "gateway/document_feed.h"
#include "gateway/gateway.h"
#include "gateway/settings.h"
#include "request/log.h"
#include "request/output.h"
#include "request/request.h"

struct Exchange {
    // What the front end fills in.
    RequestEnv      request{};   // the request's CGI variables
    ServerEnv       server{};    // what the server hands over besides them
    Settings        settings = default_settings;  // the site's settings
    OutputStream    out{};       // where the response goes
    RequestLog      log{};       // where a failure's line goes
    std::span<char> read_block;  // the front end's room for reading a document; empty: it feeds the document itself
    TreeCache      *tree_cache = nullptr;  // the front end's trees kept between requests; null: resolved each time

    // The core's working state, set up afresh by decide_answer.
    GatewayState  gateway{};    // the encodings, the query carried into links, the conversion in progress
    BarOptions    bar{};        // the encoding bar's options
    DocumentTrees trees{};      // the folders documents may come from
    DocumentFeed  feed{};       // the document's bytes not yet cut into pieces
    Answer        answer{};     // what the request is answered
    std::string   bar_text;     // a bar being built, its room kept from piece to piece
    std::string   bar_link;     // the script path renamed for each gateway of the bar in turn
};

// Logs the failure for the exchange's request.
inline void log_failure(const Exchange &x, LogReason reason, int error)
{
    log_failure(x.log, x.settings.log, x.request, reason, error);
}

inline bool logging_wanted(const Exchange &x)
{
    return logging_wanted(x.log, x.settings.log);
}

// Logs, for the exchange's request, a value its front end's environment gave
// the setting that the setting refused.
inline void log_refused_setting(const Exchange &x, const SettingRow &row, std::string_view value)
{
    if (logging_wanted(x))
        log_failure(x.log, x.settings.log, x.request, LogReason::setting_refused, 0,
                    refused_setting_text(row, row.env, value));
}
