// A FastCGI client for the tests: sends the records a web server sends and
// collects the program's reply, one step at a time, so that a test can stop
// anywhere a real server or its client may stop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/run_gateway.h"

struct FastcgiReply {
    std::string output;      // the FCGI_STDOUT bytes, in order
    std::string errors;      // the FCGI_STDERR bytes
    std::int32_t app_status; // from FCGI_END_REQUEST
    bool ended;              // FCGI_END_REQUEST arrived
};

// A connection to a FastCGI program on a unix socket (-1 when it fails).
int connect_fastcgi(const std::string &socket_path);

// The bytes of the records, for a test that sends them its own way.
std::string begin_request_record(bool keep_connection);
std::string params_records(const CgiEnvironment &params);
// Parameters in the order given, a name repeated as often as it comes.
using ParamList = std::vector<std::pair<std::string, std::string>>;
std::string params_records(const ParamList &params);
std::string body_records(std::string_view bytes, bool ended);

// Bytes made by the functions above, as they stand.
bool send_records(int fd, const std::string &records);
bool send_begin_request(int fd, bool keep_connection);
// The parameters, then the empty record that ends them.
bool send_params(int fd, const CgiEnvironment &params);
// Body bytes; ended: the empty record that ends the body follows.
bool send_body(int fd, std::string_view bytes, bool ended);
bool send_abort_request(int fd);
// Reads records until FCGI_END_REQUEST, the end of the connection or 30 s.
FastcgiReply read_reply(int fd);
// The same for records already read.
FastcgiReply reply_of(std::string_view records);

// One whole request on a new connection.
FastcgiReply fastcgi_request(const std::string &socket_path, const CgiEnvironment &params,
                             const std::string &body = "");
