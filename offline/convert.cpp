#include <array>
#include <cerrno>
#include <cstdio>
#include <getopt.h>
#include <iterator>
#include <string>
#include <vector>

#include "encodings/charset_names.h"
#include "encodings/encoding_names.h"
#include "gateway/exchange.h"
#include "gateway/markup.h"
#include "offline/convert_files.h"
#include "offline/messages.h"
#include "offline/offline.h"
#include "request/output.h"
#include "gateway/bar.h"
#include "gateway/converted_output.h"
#include "gateway/directives.h"
#include "gateway/document_feed.h"
#include "io/descriptor.h"
#include "text/text.h"

// Input is read in blocks this large and converted straight into the output
// buffer: no byte is handled twice and nothing is allocated per block.
inline constexpr std::size_t convert_block_bytes = 256 * 1024;

// The gateway's records as a request would leave them before its document,
// with no script path: there is no gateway to link to, so no bar is built
// and no link is rewritten. A converted file has no old bytes to keep: its
// declarations, and its MYCHARSET directives, name its new encoding.
static void set_up_document(Exchange &x, const ConvertOptions &options, bool html)
{
    GatewayState &gateway = x.gateway;
    gateway.script_path = {};
    gateway.script_code = {};
    gateway.query_suffix.clear();
    gateway.link_path = {};
    gateway.source_encoding = options.from;
    gateway.target_encoding = options.to;
    gateway.convert_enabled = true;
    gateway.utf8_carry.held = 0;
    reset_bar_options(x.bar);
    MarkupModes modes{};
    modes.html = html;
    modes.declared_source = options.declared;
    modes.follow_target = true;
    modes.rename_mycharset = options.directives;
    start_markup(gateway.markup, modes);
}

// Reads until the block holds at least least bytes or the input has ended:
// the bytes read, or -1 when a read failed.
static std::ptrdiff_t read_at_least(int fd, std::array<char, convert_block_bytes> &block, std::size_t least)
{
    std::size_t have = 0;
    while (have < least) {
        std::ptrdiff_t n = read_some(fd, block.data() + have, block.size() - have);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    return static_cast<std::ptrdiff_t>(have);
}

bool convert_stream(Exchange &x, int fd, const ConvertOptions &options, bool html)
{
    static std::array<char, convert_block_bytes> block;
    set_up_document(x, options, html);
    if (options.directives)
        start_document(x);
    bool read_ok = true;
    // Without the directives the feed is not used: the first block holds the
    // head whole instead, before any of it is written.
    std::uint64_t at = 0;
    MarkupState &markup = x.gateway.markup;
    while (!x.out.failed) {
        bool head = at == 0 && !options.directives && markup_wants_head(markup);
        std::ptrdiff_t n = head ? read_at_least(fd, block, declaration_head_bytes)
                                : read_some(fd, block.data(), block.size());
        if (n <= 0) {
            read_ok = n == 0;
            break;
        }
        std::string_view bytes(block.data(), static_cast<std::size_t>(n));
        if (options.directives) {
            feed_document(x, bytes);
        } else {
            if (head)
                read_markup_head(x, bytes.substr(0, declaration_head_bytes));
            if (markup.editing)
                set_markup_text(markup, bytes, at);
            write_unmarked(x, bytes);
        }
        at += bytes.size();
    }
    int error = errno;
    if (options.directives)
        finish_document(x);
    else  // a UTF-8 character the input ended unfinished
        switch_conversion(x, ConversionKind::none);
    errno = error;
    return read_ok;
}

// --- the command ---

static void print_convert_usage(std::FILE *to)
{
    std::fputs("usage: tessaline convert [-f FROM] -t TO [--declared] [--directives] [--dry-run]\n"
               "                         [-o OUT | --in-place] [FILE...]\n"
               "       tessaline convert -r [-f FROM] -t TO [--declared] [--directives] [--dry-run]\n"
               "                         (-o OUT | --in-place) FOLDER...\n"
               "       tessaline convert --list\n"
               "Converts the Czech and Slovak letters of each FILE (or of standard input) from\n"
               "encoding FROM into TO, as the gateway does, onto standard output or into OUT.\n"
               "An HTML document's own declarations of its encoding then name TO. A file that\n"
               "is UTF-8 already is not converted into UTF-8 again, and a file whose\n"
               "conversion is its own bytes is not replaced.\n"
               "  -f, --from NAME     the input's encoding (see --list)\n"
               "  -t, --to NAME       the output's encoding\n"
               "      --declared      each file's own declaration decides its encoding, else -f;\n"
               "                      without -f a file that declares none is left as it is\n"
               "  -d, --directives    carry out NOCODE, CODE, MYCHARSET and __CHARSET__; MYCHARSET names TO\n"
               "  -o, --output OUT    write into OUT (replaced whole, only when all went well)\n"
               "  -i, --in-place      replace each FILE by its conversion, keeping its owner and mode\n"
               "  -r, --recursive     convert every .html, .htm, .cz and .txt file under each FOLDER,\n"
               "                      in place or into the folder OUT, each whole or not at all\n"
               "  -n, --dry-run       write nothing: list each file with the encoding decided and\n"
               "                      what would change\n"
               "  -l, --list          list the encodings and the names they go by\n"
               "  -h, --help          print this help\n",
               to);
}

static int usage_error(const std::string &message)
{
    say("convert", message);
    std::fputs("Try 'tessaline convert --help'.\n", stderr);
    return exit_usage;
}

// Lists each encoding with the names -f and -t take for it, each name once.
static void list_encodings()
{
    for (std::size_t i = 0; i < source_encoding_count; ++i) {
        auto id = static_cast<EncodingId>(i);
        bool read_only = !is_reader_encoding(id);
        std::string code(read_only ? "-" : labels_of(id).code_name);
        std::string shown(read_only ? charset_name_of(id) : labels_of(id).display_name);
        std::printf("%-8s %-11s names:", code.c_str(), shown.c_str());
        const char *comma = " ";
        for (const EncodingName &name : encoding_names) {
            if (name.id == id && (name.uses & name_use::setting)) {
                std::printf("%s%.*s", comma, static_cast<int>(name.name.size()), name.name.data());
                comma = ", ";
            }
        }
        std::printf(read_only ? " (read only: -f)\n" : "\n");
    }
}

// The encoding -f or -t names: false for a name of none of Tessaline's.
static bool named_encoding(const char *name, EncodingId &id)
{
    id = setting_encoding(name);
    return id != EncodingId::none;
}

// Options that have no letter of their own.
inline constexpr int declared_option = 256;

inline constexpr option convert_long_options[] = {
    {"from", required_argument, nullptr, 'f'},   {"to", required_argument, nullptr, 't'},
    {"output", required_argument, nullptr, 'o'}, {"in-place", no_argument, nullptr, 'i'},
    {"directives", no_argument, nullptr, 'd'},   {"list", no_argument, nullptr, 'l'},
    {"recursive", no_argument, nullptr, 'r'},    {"declared", no_argument, nullptr, declared_option},
    {"dry-run", no_argument, nullptr, 'n'},      {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

std::vector<option> convert_options()
{
    return {std::begin(convert_long_options), std::end(convert_long_options)};
}

// Reads the command line into command: exit_done to go on, or an exit status.
static int read_convert_command(int argc, char **argv, ConvertCommand &command, bool &stop)
{
    const char *from = nullptr, *to = nullptr;
    stop = false;
    opterr = 0;
    optind = 1;
    for (int c; (c = getopt_long(argc, argv, "+:f:t:o:idlrnh", convert_long_options, nullptr)) != -1;) {
        switch (c) {
        case 'f': from = optarg; break;
        case 't': to = optarg; break;
        case 'o': command.output = optarg; break;
        case 'i': command.in_place = true; break;
        case 'd': command.options.directives = true; break;
        case 'l': command.list = true; break;
        case 'r': command.recursive = true; break;
        case 'n': command.dry_run = true; break;
        case declared_option: command.options.declared = true; break;
        case 'h': print_convert_usage(stdout); stop = true; return exit_done;
        case ':': return usage_error("the option " + shown_name(argv[optind - 1]) + " needs a value");
        default: return usage_error("there is no option " + shown_name(argv[optind - 1]));
        }
    }
    for (int i = optind; i < argc; ++i)
        command.inputs.emplace_back(argv[i]);
    if (command.list) {
        stop = true;
        return exit_done;
    }
    if ((!from && !command.options.declared) || !to)
        return usage_error("both -f FROM and -t TO are needed (with --declared, -t TO is enough)");
    // Without -f, only a file's own declaration can say what it is written in.
    if (from && !named_encoding(from, command.options.from))
        return usage_error("unknown encoding " + shown_name(from) + " (tessaline convert --list shows the names)");
    if (!named_encoding(to, command.options.to))
        return usage_error("unknown encoding " + shown_name(to) + " (tessaline convert --list shows the names)");
    if (!is_reader_encoding(command.options.to))
        return usage_error("cannot convert into " + shown_name(to) + ", an encoding that is only read");
    if (command.in_place && !command.output.empty())
        return usage_error("-o and --in-place exclude each other");
    if (command.in_place && command.inputs.empty())
        return usage_error("--in-place needs the files to convert");
    if (command.recursive && (command.inputs.empty() || (!command.in_place && command.output.empty())))
        return usage_error("-r needs the folders to convert, and --in-place or -o OUT");
    return exit_done;
}

int convert_command(int argc, char **argv)
{
    ConvertCommand command;
    bool stop = false;
    if (int status = read_convert_command(argc, argv, command, stop); status != exit_done || stop) {
        if (status == exit_done && command.list)
            list_encodings();
        return status;
    }
    return convert_files(command);
}
