// Where a gateway URL splits into the script and the document's path: a
// server that runs the gateway inside itself (nginx, Apache httpd) hands it
// the whole URI, where a CGI server would have split it.
#pragma once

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
