#include "gateway/cache_headers.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

// libxxhash compiled into this file: the core is built for a static
// program, for nginx's shared module and with the sanitizers, and needs no
// library of its own in any of them.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "gateway/bar.h"
#include "gateway/exchange.h"
#include "text/number.h"
#include "text/text.h"

// A new version of the program may send other bytes for the same file.
static constexpr std::string_view tagged_version = TESSALINE_VERSION;

inline constexpr std::array<std::string_view, 7> day_names{{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}};
inline constexpr std::array<std::string_view, 7> long_day_names{
    {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}};
inline constexpr std::array<std::string_view, 12> month_names{
    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}};

// --- the ETag ---

struct EtagHash {
    XXH3_state_t state;
};

static void hash_bytes(EtagHash &hash, const void *bytes, std::size_t n)
{
    XXH3_64bits_update(&hash.state, bytes, n);
}

static void hash_number(EtagHash &hash, std::int64_t number)
{
    hash_bytes(hash, &number, sizeof number);
}

// Each text with its length before it, so that no two lists of texts run
// together into the same bytes.
static void hash_text(EtagHash &hash, std::string_view text)
{
    hash_number(hash, static_cast<std::int64_t>(text.size()));
    hash_bytes(hash, text.data(), text.size());
}

static void add_to_hash(void *hash, const void *bytes, std::size_t n)
{
    hash_bytes(*static_cast<EtagHash *>(hash), bytes, n);
}

// Every field of the request a document answer is made from, named here,
// and either hashed or set aside with the reason it decides no byte of that
// answer: a field added to the record stops this compiling until it is one
// or the other. The settings that shape a page say so in their rows.
static void hash_request(EtagHash &hash, const Exchange &x)
{
    [[maybe_unused]] const auto &[server_software, server_name, gateway_interface, server_protocol, server_port,
                                  request_method, path_info, path_translated, script_name, query_string,
                                  remote_host, remote_addr, auth_type, remote_user, remote_ident, content_type,
                                  http_accept, http_user_agent, content_length] = x.request;
    hash_text(hash, script_name);   // the reader's encoding, and the bar's links
    hash_text(hash, path_info);     // the bar's links
    hash_text(hash, query_string);  // carried into the links
    hash_text(hash, server_name);   // the server's own address
    hash_text(hash, server_port);
    // path_translated is the document's, hashed as the file served; the
    // others are the server's, the client's and the body's.

    [[maybe_unused]] const auto &[document_root, script_filename, https, error_status, if_none_match,
                                  if_modified_since] = x.server;
    hash_number(hash, https);
    // error_status: a page shown for an error carries no tag at all.
    // The root decides whether a document is served, not its bytes;
    // script_filename names the program only on the bad code name page, and
    // the conditions are what the tag is compared with.
    hash_page_settings(x.settings, add_to_hash, &hash);
}

void make_etag(const Exchange &x, std::array<char, etag_bytes> &etag)
{
    const Answer &answer = x.answer;
    EtagHash hash;
    XXH3_INITSTATE(&hash.state);
    XXH3_64bits_reset(&hash.state);
    hash_text(hash, tagged_version);
    hash_text(hash, home_page_url);  // the build's, which a site's own replaces
    hash_text(hash, answer.path);
    hash_number(hash, answer.size);
    hash_number(hash, answer.modified.tv_sec);
    hash_number(hash, answer.modified.tv_nsec);
    // A file replaced by another of the same size and modification time
    // (cp -p, rsync -t) is another inode or has a later change time, which
    // no tool can set back.
    hash_number(hash, static_cast<std::int64_t>(answer.inode));
    hash_number(hash, answer.changed.tv_sec);
    hash_number(hash, answer.changed.tv_nsec);
    hash_request(hash, x);
    std::uint64_t value = XXH3_64bits_digest(&hash.state);
    static constexpr char hex[] = "0123456789abcdef";
    etag.front() = '"';
    for (std::size_t i = 0; i < 16; ++i)
        etag[1 + i] = hex[(value >> (60 - 4 * i)) & 15];
    etag.back() = '"';
}

// --- HTTP dates ---

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar.
static std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2;
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    auto year_of_era = static_cast<unsigned>(year - era * 400);
    unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// The date of the proleptic Gregorian calendar that is the given number of
// days from 1970-01-01: days_from_civil turned round.
struct CivilDate {
    std::int64_t year;
    unsigned     month;  // 1 to 12
    unsigned     day;    // 1 to 31
};

static CivilDate civil_from_days(std::int64_t days)
{
    days += 719468;
    std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    auto day_of_era = static_cast<unsigned>(days - era * 146097);
    unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    unsigned shifted_month = (5 * day_of_year + 2) / 153;  // 0 for March
    unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2), month, day};
}

// Worked out here rather than by gmtime_r, which in a static program brings
// the C library's time zones and their file reader along (100 KB of text,
// paged in at every start).
bool format_http_date(std::int64_t seconds, HttpDate &date)
{
    constexpr std::int64_t day_seconds = 86400;
    constexpr std::int64_t earliest = -2208988800;   // 1900-01-01 00:00:00
    constexpr std::int64_t latest = 253402300799;    // 9999-12-31 23:59:59
    if (seconds < earliest || seconds > latest)
        return false;
    std::int64_t days = seconds >= 0 ? seconds / day_seconds : -((-seconds + day_seconds - 1) / day_seconds);
    auto of_day = static_cast<unsigned>(seconds - days * day_seconds);
    CivilDate civil = civil_from_days(days);
    auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    char *at = date.data();
    auto put = [&at](std::string_view text) { at = std::copy(text.begin(), text.end(), at); };
    auto put_digits = [&at](unsigned value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            at[i] = static_cast<char>('0' + value % 10);
        at += width;
    };
    put(day_names[weekday]);
    put(", ");
    put_digits(civil.day, 2);
    put(" ");
    put(month_names[civil.month - 1]);
    put(" ");
    put_digits(static_cast<unsigned>(civil.year), 4);
    put(" ");
    put_digits(of_day / 3600, 2);
    put(":");
    put_digits(of_day / 60 % 60, 2);
    put(":");
    put_digits(of_day % 60, 2);
    put(" GMT");
    *at = '\0';
    return true;
}

// A date being read from the front: each step takes what it expects or fails.
struct DateReader {
    std::string_view rest;
    bool             ok;
};

static void expect(DateReader &in, std::string_view text)
{
    if (in.ok && in.rest.starts_with(text))
        in.rest.remove_prefix(text.size());
    else
        in.ok = false;
}

// A field of exactly count digits (at most four: no field of a date is
// longer), or in.ok false.
static unsigned digits(DateReader &in, std::size_t count)
{
    constexpr std::uint64_t largest_field = 9999;
    std::uint64_t value = 0;
    if (!in.ok || in.rest.size() < count || !number_at_most(in.rest.substr(0, count), largest_field, value)) {
        in.ok = false;
        return 0;
    }
    in.rest.remove_prefix(count);
    return static_cast<unsigned>(value);
}

template <std::size_t N>
static unsigned one_of(DateReader &in, const std::array<std::string_view, N> &names)
{
    for (std::size_t i = 0; in.ok && i < N; ++i) {
        if (in.rest.starts_with(names[i])) {
            in.rest.remove_prefix(names[i].size());
            return static_cast<unsigned>(i);
        }
    }
    in.ok = false;
    return 0;
}

struct DateParts {
    std::int64_t year;
    unsigned     month, day, hour, minute, second;  // month from 0
};

static void clock_of(DateReader &in, DateParts &parts)
{
    parts.hour = digits(in, 2);
    expect(in, ":");
    parts.minute = digits(in, 2);
    expect(in, ":");
    parts.second = digits(in, 2);
}

// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" or
// "Sun Nov  6 08:49:37 1994".
static bool read_date(DateReader &in, DateParts &parts)
{
    std::string_view text = in.rest;
    if (text.size() > 3 && text[3] == ',') {
        one_of(in, day_names);
        expect(in, ", ");
        parts.day = digits(in, 2);
        expect(in, " ");
        parts.month = one_of(in, month_names);
        expect(in, " ");
        parts.year = digits(in, 4);
        expect(in, " ");
        clock_of(in, parts);
        expect(in, " GMT");
    } else if (text.find(',') != std::string_view::npos && text.find(',') < 10) {
        one_of(in, long_day_names);
        expect(in, ", ");
        parts.day = digits(in, 2);
        expect(in, "-");
        parts.month = one_of(in, month_names);
        expect(in, "-");
        unsigned year = digits(in, 2);
        parts.year = year < 70 ? 2000 + year : 1900 + year;
        expect(in, " ");
        clock_of(in, parts);
        expect(in, " GMT");
    } else {
        one_of(in, day_names);
        expect(in, " ");
        parts.month = one_of(in, month_names);
        expect(in, " ");
        if (in.ok && !in.rest.empty() && in.rest[0] == ' ') {
            in.rest.remove_prefix(1);
            parts.day = digits(in, 1);
        } else {
            parts.day = digits(in, 2);
        }
        expect(in, " ");
        clock_of(in, parts);
        expect(in, " ");
        parts.year = digits(in, 4);
    }
    return in.ok;
}

static bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

bool parse_http_date(std::string_view text, std::int64_t &seconds)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    DateReader in{text, true};
    DateParts parts{};
    if (!read_date(in, parts))
        return false;
    while (!in.rest.empty() && is_space(in.rest.front()))
        in.rest.remove_prefix(1);
    // Old browsers add "; length=N", which says nothing about the date.
    if (!in.rest.empty() && in.rest.front() != ';')
        return false;
    if (parts.year < 1900 || parts.day < 1 || parts.day > 31 || parts.hour > 23 || parts.minute > 59 ||
        parts.second > 60)
        return false;
    seconds = days_from_civil(parts.year, parts.month + 1, parts.day) * 86400 + parts.hour * 3600 +
              parts.minute * 60 + parts.second;
    return true;
}

// --- the conditions ---

bool none_match_lists(std::string_view field, std::string_view etag)
{
    auto skip_separators = [&field] {
        while (!field.empty() && (is_space(field.front()) || field.front() == ','))
            field.remove_prefix(1);
    };
    skip_separators();
    std::string_view whole = field;
    while (!whole.empty() && is_space(whole.back()))
        whole.remove_suffix(1);
    if (whole == "*")
        return true;
    while (!field.empty()) {
        if (field.starts_with("W/"))
            field.remove_prefix(2);
        if (field.empty() || field.front() != '"')
            return false;  // not an entity tag: nothing after it can be trusted
        std::size_t close = field.find('"', 1);
        if (close == std::string_view::npos)
            return false;
        if (field.substr(0, close + 1) == etag)
            return true;
        field.remove_prefix(close + 1);
        skip_separators();
    }
    return false;
}

bool reader_holds_document(const Exchange &x, std::string_view etag, std::int64_t now)
{
    std::string_view method = x.request.request_method;
    if (!equal_nocase(method, "get") && !equal_nocase(method, "head"))
        return false;
    // With an If-None-Match the date is not looked at.
    if (!x.server.if_none_match.empty())
        return none_match_lists(x.server.if_none_match, etag);
    std::int64_t since = 0;
    return !x.server.if_modified_since.empty() && parse_http_date(x.server.if_modified_since, since) &&
           since <= now && x.answer.modified.tv_sec <= since;
}
