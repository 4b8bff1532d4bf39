#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "encodings/charset_names.h"
#include "encodings/encoding_names.h"
#include "gateway/document.h"
#include "gateway/exchange.h"
#include "gateway/markup.h"
#include "offline/atomic_file.h"
#include "offline/offline.h"
#include "request/output.h"
#include "gateway/bar.h"
#include "gateway/directives.h"
#include "gateway/document_feed.h"
#include "io/descriptor.h"
#include "text/text.h"

// Input is read in blocks this large and converted straight into the output
// buffer: no byte is handled twice and nothing is allocated per block.
inline constexpr std::size_t convert_block_bytes = 256 * 1024;

// Where the converted bytes go: a descriptor, and the first error writing it.
struct ConvertSink {
    int fd;
    int error;
};

static bool write_to_sink(void *target, const char *bytes, std::size_t n)
{
    auto *sink = static_cast<ConvertSink *>(target);
    if (write_all(sink->fd, bytes, n))
        return true;
    sink->error = errno;
    return false;
}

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

struct ConvertCommand {
    ConvertOptions           options{.from = EncodingId::none, .to = EncodingId::none, .directives = false, .declared = false};
    std::string              output;    // -o: the file written (a folder with -r), or empty for standard output
    bool                     in_place = false;
    bool                     recursive = false;
    bool                     list = false;
    std::vector<std::string> inputs;    // none: standard input
};

static void print_convert_usage(std::FILE *to)
{
    std::fputs("usage: tessaline convert [-f FROM] -t TO [--declared] [--directives] [-o OUT | --in-place] [FILE...]\n"
               "       tessaline convert -r [-f FROM] -t TO [--declared] [--directives] (-o OUT | --in-place) FOLDER...\n"
               "       tessaline convert --list\n"
               "Converts the Czech and Slovak letters of each FILE (or of standard input) from\n"
               "encoding FROM into TO, as the gateway does, onto standard output or into OUT.\n"
               "An HTML document's own declarations of its encoding then name TO.\n"
               "  -f, --from NAME     the input's encoding (see --list)\n"
               "  -t, --to NAME       the output's encoding\n"
               "      --declared      each file's own declaration decides its encoding, then -f, then CP1250\n"
               "  -d, --directives    carry out NOCODE, CODE, MYCHARSET and __CHARSET__; MYCHARSET names TO\n"
               "  -o, --output OUT    write into OUT (replaced whole, only when all went well)\n"
               "  -i, --in-place      replace each FILE by its conversion, keeping its mode\n"
               "  -r, --recursive     convert every .html, .htm, .cz and .txt file under each FOLDER,\n"
               "                      in place or into the folder OUT, each whole or not at all\n"
               "  -l, --list          list the encodings and the names they go by\n",
               to);
}

static int usage_error(const char *message, const char *detail = nullptr)
{
    std::fprintf(stderr, "tessaline convert: %s%s%s\n", message, detail ? " " : "", detail ? detail : "");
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

// Reads the command line into command: exit_done to go on, or an exit status.
static int read_convert_command(int argc, char **argv, ConvertCommand &command, bool &stop)
{
    constexpr int declared_option = 256;
    static const option long_options[] = {
        {"from", required_argument, nullptr, 'f'},   {"to", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'}, {"in-place", no_argument, nullptr, 'i'},
        {"directives", no_argument, nullptr, 'd'},   {"list", no_argument, nullptr, 'l'},
        {"recursive", no_argument, nullptr, 'r'},    {"declared", no_argument, nullptr, declared_option},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
    };
    const char *from = nullptr, *to = nullptr;
    stop = false;
    opterr = 0;
    optind = 1;
    for (int c; (c = getopt_long(argc, argv, "+:f:t:o:idlrh", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'f': from = optarg; break;
        case 't': to = optarg; break;
        case 'o': command.output = optarg; break;
        case 'i': command.in_place = true; break;
        case 'd': command.options.directives = true; break;
        case 'l': command.list = true; break;
        case 'r': command.recursive = true; break;
        case declared_option: command.options.declared = true; break;
        case 'h': print_convert_usage(stdout); stop = true; return exit_done;
        case ':': return usage_error("missing value for", argv[optind - 1]);
        default: return usage_error("unknown option", argv[optind - 1]);
        }
    }
    for (int i = optind; i < argc; ++i)
        command.inputs.emplace_back(argv[i]);
    if (command.list) {
        stop = true;
        return exit_done;
    }
    if ((!from && !command.options.declared) || !to)
        return usage_error("both -f FROM and -t TO are needed");
    if (!from)
        command.options.from = find_encoding("CP1250");  // what a page that declares nothing is written in
    else if (!named_encoding(from, command.options.from))
        return usage_error("unknown encoding", from);
    if (!named_encoding(to, command.options.to))
        return usage_error("unknown encoding", to);
    if (!is_reader_encoding(command.options.to))
        return usage_error("cannot convert into an encoding that is only read:", to);
    if (command.in_place && !command.output.empty())
        return usage_error("-o and --in-place exclude each other");
    if (command.in_place && command.inputs.empty())
        return usage_error("--in-place needs the files to convert");
    if (command.recursive && (command.inputs.empty() || (!command.in_place && command.output.empty())))
        return usage_error("-r needs the folders to convert, and --in-place or -o OUT");
    return exit_done;
}

static void report(const std::string &what, int error)
{
    std::fprintf(stderr, "tessaline convert: %s: %s\n", what.c_str(), std::strerror(error));
}

// An input opened for reading: a file or a stream, never a folder.
struct InputFile {
    int  fd = -1;
    bool owned = false;
    InputFile() = default;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    InputFile(InputFile &&other) noexcept : fd(other.fd), owned(other.owned) { other.owned = false; }
    ~InputFile() { if (owned && fd >= 0) ::close(fd); }
};

static bool open_input(const std::string &name, InputFile &input)
{
    if (name == "-") {
        input.fd = STDIN_FILENO;
        return true;
    }
    input.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (input.fd < 0) {
        report("cannot read " + name, errno);
        return false;
    }
    input.owned = true;
    struct stat status;
    if (::fstat(input.fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        report("cannot read " + name, EISDIR);
        return false;
    }
    return true;
}

// True for a file the gateway serves as HTML, by its name; standard input
// is taken for a page.
static bool is_html(const std::string &name)
{
    if (name == "-")
        return true;
    std::size_t slash = name.rfind('/');
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    const ExtensionType *type = find_extension(std::string_view(name).substr(dot + 1));
    return type && type->content_type == "text/html";
}

// Converts every input onto the sink; false when one failed (reported).
static bool convert_inputs(std::vector<InputFile> &inputs, const std::vector<std::string> &names,
                           const ConvertOptions &options, ConvertSink &sink, const std::string &written)
{
    static OutputBuffer output;
    Exchange x;
    output_to(x.out, output.bytes, write_to_sink, &sink);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!convert_stream(x, inputs[i].fd, options, names.empty() || is_html(names[i]))) {
            report("cannot read " + (names.empty() ? std::string("standard input") : names[i]), errno);
            x.out.used = 0;
            return false;
        }
    }
    output_flush(x.out);
    if (x.out.failed) {
        report("cannot write " + written, sink.error ? sink.error : EIO);
        return false;
    }
    return true;
}

static bool is_regular_or_missing(const std::string &path, struct stat &status, bool &exists)
{
    exists = ::stat(path.c_str(), &status) == 0;
    return !exists || S_ISREG(status.st_mode);
}

// Into -o OUT: a regular file is replaced whole, under a temporary name
// first; a device or a pipe (such as /dev/stdout) is written as it is.
static int convert_into(ConvertCommand &command, std::vector<InputFile> &inputs)
{
    struct stat status;
    bool exists = false;
    if (!is_regular_or_missing(command.output, status, exists)) {
        int fd = ::open(command.output.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            report("cannot write " + command.output, errno);
            return exit_failed;
        }
        ConvertSink sink{.fd = fd, .error = 0};
        bool done = convert_inputs(inputs, command.inputs, command.options, sink, command.output);
        if (::close(fd) != 0 && done) {
            report("cannot write " + command.output, errno);
            done = false;
        }
        return done ? exit_done : exit_failed;
    }
    AtomicFile file;
    if (!open_atomic(file, command.output, exists ? status.st_mode & 07777 : new_file_mode())) {
        report("cannot write " + command.output, file.error);
        return exit_failed;
    }
    ConvertSink sink{.fd = file.fd, .error = 0};
    if (!convert_inputs(inputs, command.inputs, command.options, sink, command.output))
        return exit_failed;  // the file abandons its temporary name
    if (!commit_atomic(file, true)) {
        report("cannot write " + command.output, errno);
        return exit_failed;
    }
    return exit_done;
}

// Replaces one file by its conversion: the original stays whole until the
// conversion is complete on the disk, and the new file keeps its mode.
static bool convert_in_place(const std::string &name, const ConvertOptions &options)
{
    std::array<char, PATH_MAX> resolved{};
    if (!::realpath(name.c_str(), resolved.data())) {  // a link: its target is replaced
        report("cannot read " + name, errno);
        return false;
    }
    std::string path = resolved.data();
    InputFile input;
    if (!open_input(path, input))
        return false;
    struct stat status;
    if (::fstat(input.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        report("cannot convert in place " + name, EINVAL);
        return false;
    }
    AtomicFile file;
    if (!open_atomic(file, path, status.st_mode & 07777)) {
        report("cannot write beside " + name, file.error);
        return false;
    }
    if (::fchown(file.fd, status.st_uid, status.st_gid) != 0) {
        // Only the owner's own group or root may keep another owner: the
        // file then belongs to whoever converts it, as with any editor.
    }
    ConvertSink sink{.fd = file.fd, .error = 0};
    std::vector<InputFile> inputs;
    inputs.push_back(std::move(input));
    if (!convert_inputs(inputs, {name}, options, sink, name))
        return false;
    if (!commit_atomic(file, true)) {
        report("cannot write " + name, errno);
        return false;
    }
    return true;
}

// --- a whole folder ---

// A file of a folder being converted: where it lies, and its path below the folder.
struct FolderFile {
    std::string path;
    std::string rel;
};

static bool is_document_name(std::string_view name)
{
    std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && find_extension(name.substr(dot + 1));
}

// Collects the documents below folder in the order of their names, folder by
// folder: links are not followed (what they lead to is converted where it
// lies, when that is in a folder given), nor are names beginning with ".",
// nor the folder written into. False when a folder cannot be read (reported).
static bool collect_documents(const std::string &folder, const std::string &rel, const struct stat &skip,
                              std::vector<FolderFile> &found)
{
    std::string path = rel.empty() ? folder : folder + "/" + rel;
    DIR *dir = ::opendir(path.c_str());
    if (!dir) {
        report("cannot read " + path, errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    bool all = true;
    for (const std::string &name : names) {
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat status;
        if (::lstat((folder + "/" + child).c_str(), &status) != 0 || S_ISLNK(status.st_mode))
            continue;
        if (S_ISDIR(status.st_mode)) {
            if (status.st_dev != skip.st_dev || status.st_ino != skip.st_ino)
                all = collect_documents(folder, child, skip, found) && all;
        } else if (S_ISREG(status.st_mode) && is_document_name(name)) {
            found.push_back({.path = folder + "/" + child, .rel = child});
        }
    }
    return all;
}

// Writes the conversion of one file as the file out, whole or not at all,
// making its folders; the new file gets the old one's mode.
static bool convert_to_file(const std::string &name, const std::string &out, const ConvertOptions &options)
{
    InputFile input;
    if (!open_input(name, input))
        return false;
    struct stat status;
    if (::fstat(input.fd, &status) != 0) {
        report("cannot read " + name, errno);
        return false;
    }
    std::string folder = out.substr(0, out.rfind('/'));
    if (int error = make_folders(folder); error != 0) {
        report("cannot write " + folder, error);
        return false;
    }
    AtomicFile file;
    if (!open_atomic(file, out, status.st_mode & 07777)) {
        report("cannot write " + out, file.error);
        return false;
    }
    ConvertSink sink{.fd = file.fd, .error = 0};
    std::vector<InputFile> inputs;
    inputs.push_back(std::move(input));
    if (!convert_inputs(inputs, {name}, options, sink, out))
        return false;
    if (!commit_atomic(file, true)) {
        report("cannot write " + out, errno);
        return false;
    }
    return true;
}

// Converts every document below each folder given, in place or into the
// folder -o names; a file that fails leaves the others to go on.
static int convert_folders(const ConvertCommand &command)
{
    remove_temporary_on_signals();
    struct stat out{};
    if (!command.in_place) {
        int error = make_folders(command.output);
        if (error != 0 || ::stat(command.output.c_str(), &out) != 0) {
            report("cannot make " + command.output, error != 0 ? error : errno);
            return exit_failed;
        }
    }
    std::size_t converted = 0, failed = 0;
    for (const std::string &given : command.inputs) {
        std::vector<FolderFile> found;
        struct stat status;
        if (::stat(given.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
            found.push_back({.path = given, .rel = given.substr(given.rfind('/') + 1)});
        } else if (!collect_documents(given, "", out, found)) {
            ++failed;
        }
        for (const FolderFile &file : found) {
            bool done = command.in_place ? convert_in_place(file.path, command.options)
                                         : convert_to_file(file.path, command.output + "/" + file.rel, command.options);
            ++(done ? converted : failed);
        }
    }
    std::fprintf(stderr, "tessaline convert: %zu file%s converted, %zu failed\n", converted,
                 converted == 1 ? "" : "s", failed);
    return failed == 0 ? exit_done : exit_failed;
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
    if (command.recursive)
        return convert_folders(command);
    if (command.in_place) {
        remove_temporary_on_signals();
        bool all = true;
        for (const std::string &name : command.inputs)
            all = convert_in_place(name, command.options) && all;
        return all ? exit_done : exit_failed;
    }
    // Every input is opened before a byte is written, so that a missing one
    // leaves nothing half-written.
    std::vector<InputFile> inputs;
    if (command.inputs.empty()) {
        inputs.emplace_back();
        inputs.back().fd = STDIN_FILENO;
    }
    for (const std::string &name : command.inputs) {
        inputs.emplace_back();
        if (!open_input(name, inputs.back()))
            return exit_failed;
    }
    if (!command.output.empty()) {
        remove_temporary_on_signals();
        return convert_into(command, inputs);
    }
    ConvertSink sink{.fd = STDOUT_FILENO, .error = 0};
    return convert_inputs(inputs, command.inputs, command.options, sink, "standard output") ? exit_done
                                                                                           : exit_failed;
}
