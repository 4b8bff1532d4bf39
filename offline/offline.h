// The program's offline commands: converting files and rendering a whole
// site, with the gateway's own tables and directives, without a web server.
#pragma once

#include <cstdint>
#include <getopt.h>
#include <string>
#include <string_view>
#include <vector>

#include "encodings/registry.h"
#include "gateway/settings.h"

// True when the first argument names an offline command.
bool offline_command_wanted(int argc, char **argv);
// Runs the command that argv[1] names; gives the exit status.
int offline_main(int argc, char **argv);

// Exit statuses of the commands.
inline constexpr int exit_done = 0;
inline constexpr int exit_failed = 1;  // some input or output failed
inline constexpr int exit_usage = 2;   // the command line is wrong

// --- convert ---

struct ConvertOptions {
    EncodingId from;        // the input's encoding, where its own declaration does not decide it; none: not given
    EncodingId to;          // the output's encoding
    bool       directives;  // carry out NOCODE, CODE, MYCHARSET and __CHARSET__
    bool       declared;    // each input's own declaration decides its encoding
};

struct Exchange;

// Converts everything that can be read from fd onto the exchange's output;
// false (with errno) when a read failed. The declarations of an HTML document
// name the output's encoding; with the directives, so do its MYCHARSET directives.
bool convert_stream(Exchange &x, int fd, const ConvertOptions &options, bool html);
int convert_command(int argc, char **argv);
// The command's options, as its --help lists them, ending in a zero entry
// as getopt_long takes them.
std::vector<option> convert_options();

// --- render ---

// The site's look, as the settings of the same names give it to a gateway.
struct RenderOptions {
    std::string             site;           // the document root
    std::string             out;            // where the pages go
    std::string             script_prefix;  // the gateways' folder in addresses, "/cgi-bin"
    std::vector<EncodingId> encodings;      // the gateways rendered, in registry order
    unsigned                jobs;           // worker processes
    bool                    progress;       // draw a progress bar on standard error
    Settings                settings;       // what every page is rendered with; its texts are the command line's
};

int render_site(const RenderOptions &options);
int render_command(int argc, char **argv);
// The command's own options, then one for each setting render takes.
std::vector<option> render_options();

// The encodings a comma-separated list of names selects, in registry order;
// empty when one of the names selects none (named in bad).
std::vector<EncodingId> encodings_named(std::string_view list, std::string &bad);
// Every encoding of the registry.
std::vector<EncodingId> all_encodings();
// The gateway's name for an encoding, "to88592.exe".
std::string gateway_name(EncodingId id);
