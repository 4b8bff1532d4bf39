// Runs a built gateway as a web server would: a CGI environment, a request
// body on standard input, and the response and exit status collected.
#pragma once

#include <map>
#include <string>

struct GatewayResult {
    std::string output;  // every byte written to standard output
    std::string errors;  // every byte written to standard error
    int         status;  // exit status, or -1 when the process did not exit
};

using CgiEnvironment = std::map<std::string, std::string>;

// Runs cgi-bin/<gateway> with exactly the given environment.
GatewayResult run_gateway(const std::string &gateway, const CgiEnvironment &env,
                          const std::string &body = "");
// The same for the program at a path of its own.
GatewayResult run_program(const std::string &program, const CgiEnvironment &env,
                          const std::string &body = "");

// The folder of the built gateways.
std::string cgi_bin_dir();
