// Cache headers (TESSALINE_CACHE_HEADERS): a document answer carries its
// Last-Modified and a strong ETag made from everything that decides its
// bytes, and a GET or HEAD whose conditions it meets is answered 304.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "gateway/answer.h"

// "Sun, 06 Nov 1994 08:49:37 GMT"
inline constexpr std::size_t http_date_bytes = 29;
using HttpDate = std::array<char, http_date_bytes + 1>;

// A quote, 16 hexadecimal digits of the hash, a quote.
inline constexpr std::size_t etag_bytes = 18;

struct Exchange;

// The ETag of the exchange's document answer, from the file's path, size,
// times and inode and the request: a quoted text of etag_bytes.
void make_etag(const Exchange &x, std::array<char, etag_bytes> &etag);

// The time as an HTTP date: false (date untouched) for a year outside
// 1900 to 9999, which no HTTP date can name.
bool format_http_date(std::int64_t seconds, HttpDate &date);

// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime),
// white space around it and a ";" tail after it allowed: false for anything
// else.
bool parse_http_date(std::string_view text, std::int64_t &seconds);

// True when an If-None-Match value is "*" or lists the tag, compared as
// entity tags are for this header: a weak "W/" form matches too.
bool none_match_lists(std::string_view if_none_match, std::string_view etag);

// True when the request's If-None-Match, or failing that its
// If-Modified-Since, says the reader holds the document as it is now.
bool reader_holds_document(const Exchange &x, std::string_view etag, std::int64_t now);
