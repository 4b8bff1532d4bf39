#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "gateway/gateway.h"
#include "offline/atomic_file.h"
#include "offline/offline.h"
#include "request/output.h"
#include "gateway/bar.h"
#include "gateway/directives.h"
#include "gateway/document_feed.h"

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
    if (write_fully(sink->fd, bytes, n))
        return true;
    sink->error = errno;
    return false;
}

// The gateway's records as a request would leave them before its document,
// with no script path: there is no gateway to link to, so no bar is built.
static void set_up_document(const ConvertOptions &options)
{
    gateway.script_path = {};
    gateway.script_code = {};
    gateway.query_suffix.clear();
    gateway.link_path = {};
    gateway.source_encoding = options.from;
    gateway.target_encoding = options.to;
    gateway.convert_enabled = 1;
    gateway.utf8_carry.held = 0;
    reset_bar_options();
}

static ssize_t read_block(int fd, std::array<char, convert_block_bytes> &block)
{
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool convert_stream(int fd, const ConvertOptions &options)
{
    static std::array<char, convert_block_bytes> block;
    static DocumentFeed feed;
    set_up_document(options);
    if (options.directives)
        start_document(feed);
    bool read_ok = true;
    while (!request_output.failed) {
        ssize_t n = read_block(fd, block);
        if (n <= 0) {
            read_ok = n == 0;
            break;
        }
        std::string_view bytes(block.data(), static_cast<std::size_t>(n));
        if (options.directives)
            feed_document(feed, bytes);
        else
            write_unmarked(bytes);
    }
    int error = errno;
    if (options.directives)
        finish_document(feed);
    else  // a UTF-8 character the input ended unfinished
        switch_conversion(ConversionKind::none);
    errno = error;
    return read_ok;
}

// --- the command ---

struct ConvertCommand {
    ConvertOptions           options{EncodingId::none, EncodingId::none, false};
    std::string              output;    // -o: the file written, or empty for standard output
    bool                     in_place = false;
    bool                     list = false;
    std::vector<std::string> inputs;    // none: standard input
};

static void print_convert_usage(std::FILE *to)
{
    std::fputs("usage: tessaline convert -f FROM -t TO [--directives] [-o OUT | --in-place] [FILE...]\n"
               "       tessaline convert --list\n"
               "Converts the Czech and Slovak letters of each FILE (or of standard input) from\n"
               "encoding FROM into TO, as the gateway does, onto standard output or into OUT.\n"
               "  -f, --from NAME     the input's encoding (see --list)\n"
               "  -t, --to NAME       the output's encoding\n"
               "  -d, --directives    carry out NOCODE, CODE, MYCHARSET and __CHARSET__\n"
               "  -o, --output OUT    write into OUT (replaced whole, only when all went well)\n"
               "  -i, --in-place      replace each FILE by its conversion, keeping its mode\n"
               "  -l, --list          list the encodings and the names they go by\n",
               to);
}

static int usage_error(const char *message, const char *detail = nullptr)
{
    std::fprintf(stderr, "tessaline convert: %s%s%s\n", message, detail ? " " : "", detail ? detail : "");
    std::fputs("Try 'tessaline convert --help'.\n", stderr);
    return exit_usage;
}

static void list_encodings()
{
    for (std::size_t i = 0; i < encoding_labels.size(); ++i) {
        auto id = static_cast<EncodingId>(i);
        const EncodingLabels &labels = labels_of(id);
        std::printf("%-8s %-11s names:", std::string(labels.code_name).c_str(),
                    std::string(labels.display_name).c_str());
        const char *comma = " ";
        for (const EncodingAlias &alias : encoding_aliases) {
            if (alias.id == id) {
                std::printf("%s%.*s", comma, static_cast<int>(alias.name.size()), alias.name.data());
                comma = ", ";
            }
        }
        std::printf("\n");
    }
}

static bool named_encoding(const char *name, EncodingId &id)
{
    id = find_encoding(name);
    return id != EncodingId::none;
}

// Reads the command line into command: exit_done to go on, or an exit status.
static int read_convert_command(int argc, char **argv, ConvertCommand &command, bool &stop)
{
    static const option long_options[] = {
        {"from", required_argument, nullptr, 'f'},   {"to", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'}, {"in-place", no_argument, nullptr, 'i'},
        {"directives", no_argument, nullptr, 'd'},   {"list", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
    };
    const char *from = nullptr, *to = nullptr;
    stop = false;
    opterr = 0;
    optind = 1;
    for (int c; (c = getopt_long(argc, argv, "+:f:t:o:idlh", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'f': from = optarg; break;
        case 't': to = optarg; break;
        case 'o': command.output = optarg; break;
        case 'i': command.in_place = true; break;
        case 'd': command.options.directives = true; break;
        case 'l': command.list = true; break;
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
    if (!from || !to)
        return usage_error("both -f FROM and -t TO are needed");
    if (!named_encoding(from, command.options.from))
        return usage_error("unknown encoding", from);
    if (!named_encoding(to, command.options.to))
        return usage_error("unknown encoding", to);
    if (command.in_place && !command.output.empty())
        return usage_error("-o and --in-place exclude each other");
    if (command.in_place && command.inputs.empty())
        return usage_error("--in-place needs the files to convert");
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

// Converts every input onto the sink; false when one failed (reported).
static bool convert_inputs(std::vector<InputFile> &inputs, const std::vector<std::string> &names,
                           const ConvertOptions &options, ConvertSink &sink, const std::string &written)
{
    output_to(write_to_sink, &sink);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!convert_stream(inputs[i].fd, options)) {
            report("cannot read " + (names.empty() ? std::string("standard input") : names[i]), errno);
            request_output.used = 0;
            return false;
        }
    }
    output_flush();
    if (request_output.failed) {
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
        ConvertSink sink{fd, 0};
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
    ConvertSink sink{file.fd, 0};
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
    ConvertSink sink{file.fd, 0};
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

int convert_command(int argc, char **argv)
{
    ConvertCommand command;
    bool stop = false;
    if (int status = read_convert_command(argc, argv, command, stop); status != exit_done || stop) {
        if (status == exit_done && command.list)
            list_encodings();
        return status;
    }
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
    ConvertSink sink{STDOUT_FILENO, 0};
    return convert_inputs(inputs, command.inputs, command.options, sink, "standard output") ? exit_done
                                                                                           : exit_failed;
}
