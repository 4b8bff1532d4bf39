// The site's settings: how a deployment asks the gateway to serve its pages.
// Each is declared once, as a row of site_settings: its name in the
// environment of CGI and FastCGI, its directives in nginx and Apache httpd,
// its kind, who may give it, and whether it shapes a page's bytes. Every
// front end fills a Settings record through the rows, and nothing else
// names a setting.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>

#include "encodings/registry.h"
#include "request/log.h"
#include "request/request.h"

struct Settings {
    bool             charset_label;    // documents name their charset
    std::string_view document_roots;   // further trees documents may come from, colon-separated
    bool             allow_dotfiles;   // "." segments may be served
    std::int64_t     max_body;         // the largest form body read, in bytes
    std::string_view home_page_url;    // the bar's title link; empty: the build's
    std::string_view bar_options;      // option words every page begins with
    LogSetting       log;              // whether failures are logged
    bool             cache_headers;    // Last-Modified, ETag and 304
    EncodingId       source_charset;   // the documents' encoding where a page does not say; none: CP1250
    bool             source_declared;  // a page's own declaration decides its encoding
    bool             form_charset;     // forms post in the source encoding
    bool             keep_links;       // links to the site's pages stay in the gateway
    std::string_view index;            // the names a folder's page may have, separated by spaces, the first found served
    std::string_view bar_place;        // "top": a bar right after an HTML page's <body> tag; empty: where directives say
};

inline constexpr std::int64_t max_body_default = 1024 * 1024;
// The largest TESSALINE_MAX_BODY taken; a larger one is refused.
inline constexpr std::int64_t largest_max_body = 999'999'999'999'999'999;
// The most names TESSALINE_INDEX takes, and the longest name (a file name's
// own limit); a list past either is refused.
inline constexpr std::size_t max_index_names = 16;
inline constexpr std::size_t max_index_name_bytes = 255;

inline constexpr Settings default_settings{
    .charset_label = false,
    .document_roots = {},
    .allow_dotfiles = false,
    .max_body = max_body_default,
    .home_page_url = {},
    .bar_options = {},
    .log = LogSetting::unset,
    .cache_headers = false,
    .source_charset = EncodingId::none,
    .source_declared = false,
    .form_charset = false,
    .keep_links = false,
    .index = "default.htm",
    .bar_place = {},
};

enum class SettingKind : std::uint8_t {
    flag,     // on or off
    text,     // a text as given
    words,    // the bar's option words separated by single spaces; a directive's words are joined so
    bytes,    // a number of bytes: decimal digits alone, up to largest_max_body
    charset,  // the name of an encoding, as a setting names one (encoding_names.h)
    log,      // on or off; unset leaves it to the front end
    names,    // file names separated by spaces, up to max_index_names of max_index_name_bytes, none "/"
    choice,   // one of the row's choices, any case, or nothing
};

// The kinds a directive gives as several words, joined by single spaces.
constexpr bool takes_words(SettingKind kind)
{
    return kind == SettingKind::words || kind == SettingKind::names;
}

// Who may give a setting.
enum class SettingReach : std::uint8_t {
    server,   // it decides what is read: the server's own configuration alone
    request,  // it decides how a page is presented: a FastCGI request and Apache's SetEnv too
};

struct SettingRow {
    std::string_view env;          // its name in the environment: TESSALINE_...
    std::string_view nginx;        // its nginx directive
    std::string_view apache;       // its Apache httpd directive
    SettingKind      kind;
    SettingReach     reach;
    bool             shapes_page;  // it may change a document's bytes: in the ETag and render's fingerprint
    std::string_view about;        // what it does, in a few words
    std::string_view render = {};  // its option of render, without "--"; empty: render decides it
    std::string_view value = {};   // what its value is called in usage lines; empty for a flag
    // It decides only which files the gateway opens itself: inside nginx or
    // Apache, which find each file by their own rules, it changes nothing.
    bool gateway_opens = false;
    std::span<const std::string_view> choices = {};  // a choice's words
    // Its member, of the kind's type; the others are null.
    bool Settings::*flag = nullptr;
    std::string_view Settings::*text = nullptr;
    std::int64_t Settings::*bytes = nullptr;
    EncodingId Settings::*charset = nullptr;
    LogSetting Settings::*log = nullptr;
};

// The places TESSALINE_BAR_PLACE may name.
inline constexpr std::array<std::string_view, 1> bar_places{"top"};

inline constexpr std::size_t setting_count = 14;

inline constexpr std::array<SettingRow, setting_count> site_settings{{
    {.env = "TESSALINE_CHARSET_LABEL",
     .nginx = "tessaline_charset_label",
     .apache = "TessalineCharsetLabel",
     .kind = SettingKind::flag,
     .reach = SettingReach::request,
     .shapes_page = true,
     .about = "each document's Content-Type names its charset",
     .flag = &Settings::charset_label},
    {.env = "TESSALINE_DOCUMENT_ROOTS",
     .nginx = "tessaline_document_roots",
     .apache = "TessalineDocumentRoots",
     .kind = SettingKind::text,
     .reach = SettingReach::server,
     .shapes_page = false,
     .about = "further trees, colon-separated, whose pages the gateway may serve",
     .value = "PATHS",
     .gateway_opens = true,
     .text = &Settings::document_roots},
    {.env = "TESSALINE_ALLOW_DOTFILES",
     .nginx = "tessaline_allow_dotfiles",
     .apache = "TessalineAllowDotfiles",
     .kind = SettingKind::flag,
     .reach = SettingReach::server,
     .shapes_page = false,
     .about = "pages below a folder whose name begins with \".\" may be served",
     .flag = &Settings::allow_dotfiles},
    {.env = "TESSALINE_MAX_BODY",
     .nginx = "tessaline_max_body",
     .apache = "TessalineMaxBody",
     .kind = SettingKind::bytes,
     .reach = SettingReach::server,
     .shapes_page = false,
     .about = "the largest form body, in bytes, that the gateway takes",
     .value = "BYTES",
     .bytes = &Settings::max_body},
    {.env = "TESSALINE_HOME_PAGE_URL",
     .nginx = "tessaline_home_page_url",
     .apache = "TessalineHomePageUrl",
     .kind = SettingKind::text,
     .reach = SettingReach::request,
     .shapes_page = true,
     .about = "the address the bar's title links to",
     .render = "home-page-url",
     .value = "URL",
     .text = &Settings::home_page_url},
    {.env = "TESSALINE_BAR_OPTIONS",
     .nginx = "tessaline_bar_options",
     .apache = "TessalineBarOptions",
     .kind = SettingKind::words,
     .reach = SettingReach::request,
     .shapes_page = true,
     .about = "bar option words that every page begins with",
     .render = "bar-options",
     .value = "WORDS",
     .text = &Settings::bar_options},
    {.env = "TESSALINE_LOG",
     .nginx = "tessaline_log",
     .apache = "TessalineLog",
     .kind = SettingKind::log,
     .reach = SettingReach::server,
     .shapes_page = false,
     .about = "whether a page the gateway cannot serve is logged",
     .log = &Settings::log},
    {.env = "TESSALINE_CACHE_HEADERS",
     .nginx = "tessaline_cache_headers",
     .apache = "TessalineCacheHeaders",
     .kind = SettingKind::flag,
     .reach = SettingReach::request,
     .shapes_page = false,
     .about = "documents carry Last-Modified and the gateway's ETag",
     .flag = &Settings::cache_headers},
    {.env = "TESSALINE_SOURCE_CHARSET",
     .nginx = "tessaline_source_charset",
     .apache = "TessalineSourceCharset",
     .kind = SettingKind::charset,
     .reach = SettingReach::request,
     .shapes_page = true,
     .about = "the documents' encoding where a page does not say",
     .render = "source-charset",
     .value = "NAME",
     .charset = &Settings::source_charset},
    {.env = "TESSALINE_SOURCE_DECLARED",
     .nginx = "tessaline_source_declared",
     .apache = "TessalineSourceDeclared",
     .kind = SettingKind::flag,
     .reach = SettingReach::request,
     .shapes_page = true,
     .about = "a page's own declaration of its encoding decides it",
     .render = "source-declared",
     .flag = &Settings::source_declared},
    {.env = "TESSALINE_FORM_CHARSET",
     .nginx = "tessaline_form_charset",
     .apache = "TessalineFormCharset",
     .kind = SettingKind::flag,
     .reach = SettingReach::request,
     .shapes_page = true,
     .about = "forms post in the document's source encoding",
     .render = "form-charset",
     .flag = &Settings::form_charset},
    {.env = "TESSALINE_KEEP_LINKS",
     .nginx = "tessaline_keep_links",
     .apache = "TessalineKeepLinks",
     .kind = SettingKind::flag,
     .reach = SettingReach::request,
     .shapes_page = true,
     .about = "links to the site's pages lead through the gateway",
     .render = "keep-links",
     .flag = &Settings::keep_links},
    {.env = "TESSALINE_INDEX",
     .nginx = "tessaline_index",
     .apache = "TessalineIndex",
     .kind = SettingKind::names,
     .reach = SettingReach::server,
     .shapes_page = false,
     .about = "the names of a folder's page, separated by spaces: the first that exists is served",
     .render = "index",
     .value = "NAMES",
     .gateway_opens = true,
     .text = &Settings::index},
    {.env = "TESSALINE_BAR_PLACE",
     .nginx = "tessaline_bar_place",
     .apache = "TessalineBarPlace",
     .kind = SettingKind::choice,
     .reach = SettingReach::request,
     .shapes_page = true,
     .about = "top: every HTML page gets a bar right after its <body> start tag",
     .render = "bar-place",
     .value = "PLACE",
     .choices = bar_places,
     .text = &Settings::bar_place},
}};

// What became of a value given for a setting.
enum class SettingValue : std::uint8_t {
    taken,    // the setting holds it
    refused,  // it is no value of the kind: the setting keeps its default
};

// Sets the row's member from a value as text: "1", "on", "yes" or "true" (any
// case) switch a flag on, "0", "off", "no", "false" and the empty text off.
// A list of names with none in it (empty, or spaces alone) is the default's.
SettingValue set_setting(Settings &settings, const SettingRow &row, std::string_view value);
// What a front end says of a value set_setting refused, given under name
// (the setting's name there: TESSALINE_..., a directive, an option): the
// value, cut at max_shown_value_bytes and every byte outside printable ASCII,
// every quote and backslash as \xHH, and what the setting takes, as in
// 'TESSALINE_SOURCE_CHARSET cannot be "latin-2": it takes an encoding's name
// (US-ASCII, ..., UTF-8)'.
std::string refused_setting_text(const SettingRow &row, std::string_view name, std::string_view value);
inline constexpr std::size_t max_shown_value_bytes = 256;
// The names of a list of TESSALINE_INDEX in turn: the next into name, false
// at the end; list is what is left of it.
bool next_index_name(std::string_view &list, std::string_view &name);
// The row's member of from, copied into to.
void copy_setting(Settings &to, const Settings &from, const SettingRow &row);

// The row whose environment name this is, or null.
const SettingRow *setting_named(std::string_view env);

// Fills the settings from "NAME=value" texts: every row within the reach
// found in the list; the others are left as they are. Each refused value is
// handed to refused (when not null) with its row.
using RefusedSetting = void (*)(void *target, const SettingRow &row, std::string_view value);
void read_settings(Settings &settings, VariableList variables, SettingReach reach,
                   RefusedSetting refused = nullptr, void *target = nullptr);

// Hands every setting that shapes a page's bytes to the hash, each as a
// length-prefixed field, so that no two records hash alike unless they make
// the same bytes.
using HashBytes = void (*)(void *hash, const void *bytes, std::size_t n);
void hash_page_settings(const Settings &settings, HashBytes add, void *hash);
