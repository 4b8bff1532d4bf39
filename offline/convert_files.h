// tessaline convert's files: standard input and FILEs onto standard output
// or OUT, each FILE in place, and whole folders, each file written whole or
// not at all, only the files listed, and none that converting could damage.
#pragma once

#include <string>
#include <vector>

#include "offline/offline.h"

struct ConvertCommand {
    ConvertOptions           options{.from = EncodingId::none, .to = EncodingId::none, .directives = false, .declared = false};
    std::string              output;    // -o: the file written (a folder with -r), or empty for standard output
    bool                     in_place = false;
    bool                     recursive = false;
    bool                     dry_run = false;  // list what would be done, and write nothing
    bool                     list = false;
    std::vector<std::string> inputs;    // none: standard input
};

// Runs a command whose options were read: the exit status.
int convert_files(const ConvertCommand &command);
