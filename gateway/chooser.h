// The encoding chooser: one page that shows the same Czech phrase in every
// encoding, each line a link to the document through that encoding's gateway.
// A reader whose client shows one of the lines right follows that one.
#pragma once

#include <string>
#include <string_view>

// The code name the chooser answers to (the bar's "whichcode" link).
inline constexpr std::string_view chooser_code_name = "whichcode";

// The phrase the chooser shows, written in CP1250 and converted for each line
// (for UTF-8, into character references).
inline constexpr std::string_view chooser_phrase_cp1250 =
    "P\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2 \xfap\xecl \xef\xe1" "belsk\xe9 \xf3" "dy";

// What a chooser page is made from: the chooser's own script path (its code
// name is replaced by each encoding's in turn), the document path and the
// query, both carried into every link as received.
struct ChooserRequest {
    std::string_view script_path;  // such as /cgi-bin/towhichcode.exe
    std::string_view link_path;    // PATH_INFO
    std::string_view query;        // QUERY_STRING, without the "?"
};

// True when the script name asks for the chooser.
bool names_chooser(std::string_view script_name);

// Writes the chooser page, without its header, into out. Everything taken
// from the request is escaped as the bar's links are.
void build_chooser(std::string &out, const ChooserRequest &request);
