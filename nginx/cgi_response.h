// What the module needs from the gateway's CGI side, without nginx: where a
// gateway URL splits into the script and the document's path, and the CGI
// response header the gateway writes, read back into its parts.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// A gateway URL names its script in the first segment that ends in ".exe":
// "/cgi-bin/to88592.exe/docs/a.html" is the script "/cgi-bin/to88592.exe"
// and the path "/docs/a.html". Without such a segment the whole URL is the
// script and the path is empty.
struct GatewayUrl {
    std::string_view script_name;
    std::string_view path_info;
};

GatewayUrl split_gateway_url(std::string_view uri);

// A CGI header line other than Status and Content-Type.
struct CgiHeaderLine {
    std::string_view name;
    std::string_view value;
};

// More lines than the gateway ever writes make the header malformed.
inline constexpr std::size_t max_cgi_header_lines = 8;

// The CGI response header, split as a web server reads it. The texts are
// views into the response given to parse_cgi_response.
struct CgiResponse {
    int                                              status;        // from "Status:", else 200
    std::string_view                                 reason;        // the text after its code
    std::string_view                                 content_type;  // empty when none was given
    std::size_t                                      lines;         // used entries of other
    std::array<CgiHeaderLine, max_cgi_header_lines>  other;         // Location and the rest, in order
    std::string_view                                 body;          // what follows the empty line
};

// Reads the header that ends at the first empty line: true, or false when
// the text holds no such end, a line without a colon, a Status without a
// three-digit code or more than max_cgi_header_lines other lines.
bool parse_cgi_response(std::string_view response, CgiResponse &parsed);
