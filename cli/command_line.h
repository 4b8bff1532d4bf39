// The program's own words to a person at a terminal: --help, --version, and
// the usage it prints when started bare, with nothing to serve.
#pragma once

#include <string_view>

// The program's version, as the build names it.
extern const std::string_view program_version;

enum class OwnWords {
    none    = 0,  // not asked for: a request, a command or FastCGI
    help    = 1,  // --help: the usage on standard output
    version = 2,  // --version: the name and version on standard output
    bare    = 3,  // started by hand with nothing to serve: the usage on standard error
};

// What the command line asks of the program itself. Only ever asked when
// GATEWAY_INTERFACE is unset: a web server may hand a query's words over as
// arguments. "Bare" is no arguments, no SCRIPT_NAME (without which the only
// answer a request could get is "Bad code name") and standard input a terminal,
// so that a gateway run by hand with a CGI environment still serves its page.
OwnWords own_words_wanted(int argc, char **argv);
// Prints what was asked for and gives the exit status: 0, or 2 when bare.
int own_words_main(OwnWords words);
