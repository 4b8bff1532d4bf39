// Complete CGI response headers for gateway code that answers on its own, and
// a command runner that keeps a command line to one command.
#pragma once

#include <memory>

#include "request/output.h"

// Each writes one header line and the empty line that ends the header to
// the response stream, so whatever follows belongs to the body. A CR or LF in the
// inserted text is written as a space: it could otherwise end the header early
// or add header lines of its own.
void send_location_header(OutputStream &out, const char *location);
void send_status_header(OutputStream &out, int code, const char *reason);
// Spelt "Content-type", with a lower-case t.
void send_content_type_header(OutputStream &out, const char *content_type);

// The command with a backslash before every shell metacharacter
// (&;`'"|*?~<>^()[]{}$\#!) and every LF quoted as 'LF', so
// that the interpreter sees one command with literal arguments. nullptr when
// the copy cannot be obtained.
std::unique_ptr<char[]> escape_command(const char *command);

// Runs the escaped command through the platform's command interpreter and
// returns the runner's result unchanged; -1, running nothing, when the escaped
// copy cannot be made. The first word still picks the program: a program that
// itself interprets its arguments as commands (eval, sh -c) is the caller's to
// keep out.
int run_escaped_command(const char *command);
