// The gateway's answer to a request given as "NAME=value" variables, made in
// this process as the CGI program makes it (its form left unread).
#pragma once

#include <string>
#include <string_view>

#include "request/request.h"

// The response's bytes; program names the gateway on the bad-code-name page.
std::string answer_variables(VariableList variables, std::string_view program);
