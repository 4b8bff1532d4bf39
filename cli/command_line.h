// The program's own words to a person at a terminal: --help, --version, and
// the usage it prints when started bare, with nothing to serve.
#pragma once

#include <string_view>

// The program's version, as the build names it.
extern const std::string_view program_version;

enum class OwnWords {
    none    = 0,  // not asked for: a command or FastCGI
    help    = 1,  // --help: the usage on standard output
    version = 2,  // --version: the name and version on standard output
    bare    = 3,  // nothing to do: the usage on standard error
};

// What the first argument asks of the program itself: help, version or none.
OwnWords own_words_wanted(int argc, char **argv);
// Prints what was asked for and gives the exit status: 0, or 2 when bare.
int own_words_main(OwnWords words);
