// A document tree for the FastCGI tests: the sample site and a few pages
// whose directives change state that must not outlive their request.
#pragma once

#include <string>

#include "process/run_gateway.h"

struct TestSite {
    std::string root;

    TestSite();   // copies sample/ and adds the pages below into a new folder
    ~TestSite();
    void put(const std::string &path, const std::string &content) const;

    // The variables a web server gives a gateway for one request.
    CgiEnvironment request(const std::string &gateway, const std::string &path,
                           const std::string &method = "GET", const std::string &query = "") const;
};

// The pages TestSite adds, each leaving some state on at its end.
inline constexpr const char *state_pages[] = {
    "bardef.html",     // BARDEF ALWAYS with every option changed
    "nocode.html",     // NOCODE never switched back
    "mycharset.html",  // MYCHARSET=88592 to the end
    "sep.html",        // a long SEP= and a bar
    "big.html",        // many lines across many read blocks
    "unreadable.html", // opens, then every read fails
    "dangling.html",   // a link to nothing: Not Found
};

// The program a web server runs for a gateway name (the program itself for
// names the build does not link).
std::string program_for(const std::string &gateway);

// What a FastCGI request must get: the response of a fresh CGI run of the
// gateway, named by the request's SCRIPT_NAME, with only the settings a
// request may carry (TESSALINE_CHARSET_LABEL, TESSALINE_HOME_PAGE_URL,
// TESSALINE_BAR_OPTIONS, TESSALINE_CACHE_HEADERS) and logging as the process
// does by default; a request that names no DOCUMENT_ROOT gets the response
// to a page that is not there, and its own line in the log.
GatewayResult fastcgi_reference(const std::string &gateway, CgiEnvironment env, const std::string &body = "");
