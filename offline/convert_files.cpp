#include "offline/convert_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "encodings/charset_names.h"
#include "gateway/document.h"
#include "gateway/exchange.h"
#include "io/descriptor.h"
#include "offline/atomic_file.h"
#include "offline/convert_plan.h"
#include "offline/layout.h"
#include "offline/messages.h"
#include "offline/site_walk.h"
#include "request/output.h"

namespace {

// The converted bytes are compared with the input's in pieces that begin
// this small, since most conversions differ early, and double up to a block.
inline constexpr std::size_t first_compare_bytes = 4 * 1024;
inline constexpr std::size_t compare_block_bytes = 64 * 1024;
// A file left as it is is copied in blocks of this size where it is written.
inline constexpr std::size_t copy_block_bytes = 64 * 1024;

void report(const std::string &text)
{
    say("convert", text);
}

// "cannot read NAME: why", the name escaped.
std::string failure_text(std::string_view doing, std::string_view name, int error)
{
    return std::string(doing) + " " + shown_name(name) + ": " + std::strerror(error);
}

// What the run has done, for its summary and its exit status.
struct ConvertCounts {
    std::size_t converted = 0, left = 0, failed = 0;
    bool        looked = false;  // a file was left that the user must see to
};

struct ConvertRun {
    const ConvertCommand &command;
    PlanRules             rules;
    ConvertCounts         counts{};
};

void fail(ConvertRun &run, const std::string &text)
{
    report(text);
    ++run.counts.failed;
}

void fail_changed(ConvertRun &run, const std::string &shown)
{
    fail(run, "cannot convert " + shown_name(shown) +
                  ": it is no longer the file that was listed, so it is left as it is");
}

// --- the bytes of one input ---

// Where the converted bytes go: a descriptor, or none to count them only;
// and whether they are the input's own bytes so far.
struct ConvertSink {
    int           fd;          // -1: counted only
    int           error;       // the first error writing it
    int           compare_fd;  // the input, read alongside; -1 for none
    std::uint64_t written;
    bool          same;
};

bool same_as_input(int fd, std::uint64_t at, const char *bytes, std::size_t n)
{
    static std::array<char, compare_block_bytes> block;
    for (std::size_t piece = first_compare_bytes; n > 0; piece = std::min(2 * piece, block.size())) {
        std::size_t want = std::min(n, piece);
        if (::pread(fd, block.data(), want, static_cast<off_t>(at)) != static_cast<ssize_t>(want) ||
            std::memcmp(block.data(), bytes, want) != 0)
            return false;
        bytes += want;
        n -= want;
        at += want;
    }
    return true;
}

bool write_to_sink(void *target, const char *bytes, std::size_t n)
{
    auto *sink = static_cast<ConvertSink *>(target);
    if (sink->compare_fd >= 0 && sink->same)
        sink->same = same_as_input(sink->compare_fd, sink->written, bytes, n);
    sink->written += n;
    if (sink->fd < 0 || write_all(sink->fd, bytes, n))
        return true;
    sink->error = errno;
    return false;
}

// The input's bytes as they are, onto the output.
bool copy_input(OutputStream &out, int fd)
{
    static std::array<char, copy_block_bytes> block;
    while (!out.failed) {
        std::ptrdiff_t n = read_some(fd, block.data(), block.size());
        if (n <= 0)
            return n == 0;
        output_write(out, std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    return true;  // the output failed, which its sink tells
}

// The input converted as planned (or copied, when it is left as it is)
// onto the output: false (errno) when reading it failed.
bool pass_input(Exchange &x, int fd, const FilePlan &plan, const ConvertOptions &options, bool html)
{
    if (plan.left != LeftBecause::not_left)
        return copy_input(x.out, fd);
    ConvertOptions planned = options;
    planned.from = plan.from;
    return convert_stream(x, fd, planned, html);
}

// The room the converted bytes wait in before they go to their sink.
OutputBuffer &output_buffer()
{
    static OutputBuffer buffer;
    return buffer;
}

enum class Passed : std::uint8_t { done, read_failed, write_failed };

// One input onto the sink, whole: how it went, and the errno of a failure.
Passed pass_to_sink(int fd, const FilePlan &plan, const ConvertOptions &options, bool html, ConvertSink &sink,
                    int &error)
{
    Exchange x;
    output_to(x.out, output_buffer().bytes, write_to_sink, &sink);
    if (!pass_input(x, fd, plan, options, html)) {
        error = errno;
        x.out.used = 0;
        return Passed::read_failed;
    }
    output_flush(x.out);
    if (x.out.failed) {
        error = sink.error ? sink.error : EIO;
        return Passed::write_failed;
    }
    return Passed::done;
}

bool same_bytes(const ConvertSink &sink, const struct stat &input)
{
    return sink.same && sink.written == static_cast<std::uint64_t>(input.st_size);
}

// True for a file the gateway serves as HTML, by its name; standard input
// is taken for a page.
bool is_html(std::string_view name)
{
    if (name == "-")
        return true;
    std::size_t slash = name.rfind('/');
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return false;
    const ExtensionType *type = find_extension(name.substr(dot + 1));
    return type && type->content_type == "text/html";
}

// --- a dry run's list ---

std::string encoding_named(EncodingId id)
{
    return std::string(declaration_name_of(id));
}

std::string how_many(std::uint64_t n, std::string_view what)
{
    return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
}

// The line a dry run gives a file: what it would be converted from and
// into, and what would change; or why it would be left.
void list_plan(const ConvertRun &run, std::string_view shown, const FilePlan &plan, const ConvertSink *counted,
               std::uint64_t size)
{
    std::string line = shown_name(shown) + ": ";
    if (plan.left != LeftBecause::not_left) {
        line += "left as it is: " + std::string(left_reason(plan.left));
    } else {
        static constexpr std::array<std::string_view, 3> bases{"declared", "-f", "ASCII only"};
        line += encoding_named(plan.from) + " (" + std::string(bases[static_cast<std::size_t>(plan.basis)]) +
                ") into " + encoding_named(run.command.options.to);
        if (plan.scanned)
            line += ": " + how_many(plan.outside_ascii, "character") + " outside ASCII";
        line += std::string(plan.scanned ? ", " : ": ") + how_many(plan.head.count, "declaration") + " renamed";
        if (plan.head.byte_order_mark && run.command.options.to != EncodingId::utf8)
            line += ", its byte order mark dropped";
        if (counted)
            line += "; " + std::to_string(size) + " bytes become " + std::to_string(counted->written);
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// --- files named on the command line ---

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

struct Input {
    InputFile   file;
    std::string name;   // as the command line names it; "standard input"
    bool        html;
    bool        regular;
    struct stat status;
    FilePlan    plan;
};

// Why a stream is not converted with --declared and no -f.
inline constexpr std::string_view stream_undeclared =
    "it can be read only once, so its encoding must be given with -f FROM";

// Opens and plans an input before any byte is written: false (reported)
// when it cannot be read or converting it could only damage it.
bool open_input(ConvertRun &run, const std::string &given, Input &input)
{
    input.name = given.empty() || given == "-" ? "standard input" : given;
    input.html = given.empty() || is_html(given);
    if (given.empty() || given == "-") {
        input.file.fd = STDIN_FILENO;
    } else {
        input.file.fd = ::open(given.c_str(), O_RDONLY | O_CLOEXEC);
        if (input.file.fd < 0) {
            fail(run, failure_text("cannot read", given, errno));
            return false;
        }
        input.file.owned = true;
    }
    if (::fstat(input.file.fd, &input.status) != 0 || S_ISDIR(input.status.st_mode)) {
        fail(run, failure_text("cannot read", input.name, S_ISDIR(input.status.st_mode) ? EISDIR : errno));
        return false;
    }
    input.regular = S_ISREG(input.status.st_mode);
    if (!input.regular) {
        input.plan = plan_for_stream(run.rules);
    } else if (!plan_file(input.file.fd, input.html, run.rules, input.plan)) {
        fail(run, failure_text("cannot read", input.name, errno));
        return false;
    }
    if (left_needs_a_look(input.plan.left) && !run.command.dry_run) {
        fail(run, "cannot convert " + shown_name(input.name) + ": " +
                      std::string(input.regular ? left_reason(input.plan.left) : stream_undeclared));
        return false;
    }
    return true;
}

// A dry run over the inputs: a line for each, nothing written.
int list_inputs(ConvertRun &run, std::vector<Input> &inputs)
{
    for (Input &input : inputs) {
        ConvertSink sink{.fd = -1, .error = 0, .compare_fd = input.regular ? input.file.fd : -1, .written = 0, .same = true};
        int error = 0;
        if (input.plan.left == LeftBecause::not_left &&
            pass_to_sink(input.file.fd, input.plan, run.command.options, input.html, sink, error) != Passed::done) {
            fail(run, failure_text("cannot read", input.name, error));
            continue;
        }
        if (input.regular && input.plan.left == LeftBecause::not_left && same_bytes(sink, input.status))
            input.plan.left = LeftBecause::same_bytes;
        list_plan(run, input.name, input.plan, input.plan.left == LeftBecause::not_left ? &sink : nullptr,
                  static_cast<std::uint64_t>(input.status.st_size));
        run.counts.looked = run.counts.looked || left_needs_a_look(input.plan.left);
    }
    return run.counts.failed == 0 && !run.counts.looked ? exit_done : exit_failed;
}

// Converts every input onto the sink; false when one failed (reported).
bool pass_inputs(ConvertRun &run, std::vector<Input> &inputs, ConvertSink &sink, const std::string &written)
{
    Exchange x;
    output_to(x.out, output_buffer().bytes, write_to_sink, &sink);
    for (Input &input : inputs) {
        if (!pass_input(x, input.file.fd, input.plan, run.command.options, input.html)) {
            report(failure_text("cannot read", input.name, errno));
            x.out.used = 0;
            return false;
        }
    }
    output_flush(x.out);
    if (x.out.failed) {
        report(failure_text("cannot write", written, sink.error ? sink.error : EIO));
        return false;
    }
    return true;
}

// Into -o OUT: a regular file is replaced whole, under a temporary name
// first; a device or a pipe (such as /dev/stdout) is written as it is.
int convert_into(ConvertRun &run, std::vector<Input> &inputs)
{
    const std::string &output = run.command.output;
    ConvertSink sink{.fd = -1, .error = 0, .compare_fd = -1, .written = 0, .same = false};
    struct stat status;
    bool exists = ::stat(output.c_str(), &status) == 0;
    if (exists && !S_ISREG(status.st_mode)) {
        sink.fd = ::open(output.c_str(), O_WRONLY | O_CLOEXEC);
        if (sink.fd < 0) {
            report(failure_text("cannot write", output, errno));
            return exit_failed;
        }
        bool done = pass_inputs(run, inputs, sink, output);
        if (::close(sink.fd) != 0 && done) {
            report(failure_text("cannot write", output, errno));
            done = false;
        }
        return done ? exit_done : exit_failed;
    }
    remove_temporary_on_signals();
    AtomicFile file;
    if (!open_atomic(file, output, exists ? status.st_mode & 07777 : new_file_mode())) {
        report(failure_text("cannot write", output, file.error));
        return exit_failed;
    }
    file.durable = true;
    sink.fd = file.fd;
    if (!pass_inputs(run, inputs, sink, output))
        return exit_failed;  // the file abandons its temporary name
    if (commit_atomic(file) != Written::written) {
        report(failure_text("cannot write", output, file.error));
        return exit_failed;
    }
    return exit_done;
}

// Standard input and the FILEs, one after the other, onto standard output
// or OUT. Every input is opened and planned before a byte is written, so
// that one that fails leaves nothing half-written.
int convert_inputs(ConvertRun &run)
{
    std::vector<Input> inputs(std::max<std::size_t>(run.command.inputs.size(), 1));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!open_input(run, run.command.inputs.empty() ? std::string() : run.command.inputs[i], inputs[i]))
            return exit_failed;
    }
    if (run.command.dry_run)
        return list_inputs(run, inputs);
    if (!run.command.output.empty())
        return convert_into(run, inputs);
    ConvertSink sink{.fd = STDOUT_FILENO, .error = 0, .compare_fd = -1, .written = 0, .same = false};
    return pass_inputs(run, inputs, sink, "standard output") ? exit_done : exit_failed;
}

// --- one file, whole ---

// A file to convert, beneath the descriptor of its folder.
struct FileJob {
    int                folder;
    std::string_view   name;    // its name there
    std::string        shown;   // its path as the command line leads to it
    const ListedStatus *listed;  // what the walk found there; null for a file named on the command line
};

// Where its conversion goes, when not in its own place.
struct Destination {
    int              folder;
    std::string_view name;
    std::string      shown;
};

struct SourceFile {
    int         fd = -1;
    struct stat status{};
    SourceFile() = default;
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;
    ~SourceFile() { if (fd >= 0) ::close(fd); }
};

// Opens the file beneath its folder through no link: it must be the file
// that was listed, and a regular one. False when not (reported).
bool open_listed(ConvertRun &run, const FileJob &job, SourceFile &source)
{
    std::string name(job.name);
    // O_NONBLOCK: a pipe put in the file's place is not waited for.
    source.fd = ::openat(job.folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (source.fd < 0 && errno == ELOOP) {
        fail_changed(run, job.shown);  // a link where the file was
        return false;
    }
    if (source.fd < 0 || ::fstat(source.fd, &source.status) != 0) {
        fail(run, failure_text("cannot read", job.shown, errno));
        return false;
    }
    if (job.listed && (source.status.st_dev != job.listed->device || source.status.st_ino != job.listed->inode)) {
        fail_changed(run, job.shown);
        return false;
    }
    if (S_ISDIR(source.status.st_mode)) {
        fail(run, failure_text("cannot read", job.shown, EISDIR));
        return false;
    }
    if (!S_ISREG(source.status.st_mode)) {
        fail(run, "cannot convert " + shown_name(job.shown) + ": it is not a regular file");
        return false;
    }
    return true;
}

void leave(ConvertRun &run, std::string_view shown, LeftBecause left)
{
    ++run.counts.left;
    if (!left_needs_a_look(left))
        return;
    run.counts.looked = true;
    report("left " + shown_name(shown) + " as it is: " + std::string(left_reason(left)));
}

// Converts one file, in place (into null) or into the destination: whole or
// not at all, and not when converting it could only damage it.
void convert_file(ConvertRun &run, const FileJob &job, const Destination *into)
{
    SourceFile source;
    if (!open_listed(run, job, source))
        return;
    bool html = is_html(job.shown);
    FilePlan plan;
    if (!plan_file(source.fd, html, run.rules, plan)) {
        fail(run, failure_text("cannot read", job.shown, errno));
        return;
    }
    if (run.command.dry_run) {
        ConvertSink sink{.fd = -1, .error = 0, .compare_fd = source.fd, .written = 0, .same = true};
        int error = 0;
        if (plan.left == LeftBecause::not_left &&
            pass_to_sink(source.fd, plan, run.command.options, html, sink, error) != Passed::done) {
            fail(run, failure_text("cannot read", job.shown, error));
            return;
        }
        if (plan.left == LeftBecause::not_left && same_bytes(sink, source.status))
            plan.left = LeftBecause::same_bytes;
        list_plan(run, job.shown, plan, &sink, static_cast<std::uint64_t>(source.status.st_size));
        ++(plan.left == LeftBecause::not_left ? run.counts.converted : run.counts.left);
        run.counts.looked = run.counts.looked || left_needs_a_look(plan.left);
        return;
    }
    // A file left as it is stays where it is, and is written as it is elsewhere.
    if (left_needs_a_look(plan.left) || (!into && plan.left != LeftBecause::not_left)) {
        leave(run, job.shown, plan.left);
        return;
    }
    mode_t mode = source.status.st_mode & 07777;
    NewFile target = into ? NewFile{.folder = into->folder, .name = into->name, .mode = mode, .durable = true}
                          : NewFile{.folder = job.folder,
                                    .name = job.name,
                                    .mode = mode,
                                    .owner = &source.status,
                                    .attributes_from = source.fd,
                                    .replaces = &source.status,
                                    .durable = true};
    const std::string &written_name = into ? into->shown : job.shown;
    ConvertSink sink{.fd = -1, .error = 0, .compare_fd = source.fd, .written = 0, .same = true};
    Passed passed = Passed::done;
    int error = 0;
    Written written = write_file(target, [&](int fd) {
        sink.fd = fd;
        passed = pass_to_sink(source.fd, plan, run.command.options, html, sink, error);
        if (passed != Passed::done)
            return Filled::failed;
        return !into && same_bytes(sink, source.status) ? Filled::leave : Filled::done;
    }, error);
    switch (written) {
    case Written::written:
        if (plan.left == LeftBecause::not_left && !same_bytes(sink, source.status))
            ++run.counts.converted;
        else
            ++run.counts.left;
        break;
    case Written::left: leave(run, job.shown, LeftBecause::same_bytes); break;
    case Written::fill_failed:
        fail(run, passed == Passed::read_failed ? failure_text("cannot read", job.shown, error)
                                                : failure_text("cannot write", written_name, error));
        break;
    case Written::failed: fail(run, failure_text("cannot write", written_name, error)); break;
    case Written::changed: fail_changed(run, job.shown); break;
    }
}

// The folder of a file named on the command line, a link to the file
// followed once: its descriptor, opened from "/" through no link, and the
// file's name in it; -1 with errno.
int open_named_folder(const std::string &given, std::string &name)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(given.c_str(), nullptr), &std::free);
    if (!resolved)
        return -1;
    std::string_view path = resolved.get();
    std::size_t slash = path.rfind('/');
    name = path.substr(slash + 1);
    int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top < 0)
        return -1;
    int folder = open_folder_below(top, path.substr(1, slash == 0 ? 0 : slash - 1), false);
    int error = errno;
    ::close(top);
    errno = error;
    return folder;
}

// A FILE named on the command line, in place or into the folder out.
void convert_named(ConvertRun &run, const std::string &given, int out)
{
    std::string name;
    int folder = open_named_folder(given, name);
    if (folder < 0) {
        fail(run, failure_text("cannot read", given, errno));
        return;
    }
    FileJob job{.folder = folder, .name = name, .shown = given, .listed = nullptr};
    if (out < 0) {
        convert_file(run, job, nullptr);
    } else {
        std::string_view base = std::string_view(given).substr(given.rfind('/') + 1);
        Destination into{.folder = out, .name = base, .shown = run.command.output + "/" + std::string(base)};
        convert_file(run, job, &into);
    }
    ::close(folder);
}

// --- whole folders ---

// The folder of OUT that files of one folder of the walk go into, made and
// opened below OUT through no link, and kept while they come.
struct OutputFolder {
    std::string rel;
    int         fd = -1;
    int         error = 0;
    bool        opened = false;
    OutputFolder() = default;
    OutputFolder(const OutputFolder &) = delete;
    OutputFolder &operator=(const OutputFolder &) = delete;
    ~OutputFolder() { if (fd >= 0) ::close(fd); }
};

// Removes the temporary files that a run stopped outright left in the
// folder, and names each.
void remove_leftovers(int folder, const std::string &shown_folder, const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
        if (remove_left_temporary(folder, name))
            report("removed " + shown_name(shown_folder + "/" + name) + ", a temporary file that a stopped run left");
    }
}

void remove_leftovers_in(int folder, const std::string &shown_folder)
{
    int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // folder is O_PATH
    DIR *dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return;  // writing into it will say what is wrong
    }
    std::vector<std::string> found;
    while (dirent *entry = ::readdir(dir)) {
        if (is_temporary_name(entry->d_name))
            found.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    remove_leftovers(folder, shown_folder, found);
}

struct FolderVisitor {
    ConvertRun        &run;
    const std::string &given;     // the folder as the command line names it
    int                out;       // OUT's descriptor; -1 in place
    OutputFolder      &output;

    std::string shown(std::string_view rel) const { return rel.empty() ? given : given + "/" + std::string(rel); }

    int output_folder(std::string_view rel)
    {
        if (output.opened && output.rel == rel) {
            errno = output.error;
            return output.fd;
        }
        if (output.fd >= 0)
            ::close(output.fd);
        output.rel = rel;
        output.opened = true;
        output.fd = open_folder_below(out, rel, true);
        output.error = errno;
        if (output.fd >= 0)
            remove_leftovers_in(output.fd, rel.empty() ? run.command.output : run.command.output + "/" + output.rel);
        errno = output.error;
        return output.fd;
    }

    void file(const WalkedFile &file)
    {
        if (file.link || !S_ISREG(file.status.mode) || !is_document(file.name))
            return;
        FileJob job{.folder = file.folder, .name = file.name, .shown = shown(file.rel), .listed = &file.status};
        if (out < 0 && !run.command.dry_run) {
            convert_file(run, job, nullptr);
            return;
        }
        std::string_view rel = file.rel;
        std::size_t slash = rel.rfind('/');
        Destination into{.folder = -1, .name = file.name, .shown = run.command.output + "/" + file.rel};
        if (!run.command.dry_run) {
            into.folder = output_folder(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
            if (into.folder < 0) {
                fail(run, failure_text("cannot write", into.shown, errno));
                return;
            }
        }
        convert_file(run, job, out < 0 ? nullptr : &into);
    }
    void unreadable(const std::string &rel, const std::string &why) { fail(run, shown_name(shown(rel)) + ": " + why); }
    void hidden(const WalkedFolder &folder, std::string_view name)
    {
        if (out < 0 && !run.command.dry_run && is_temporary_name(name))
            remove_leftovers(folder.fd, shown(folder.rel), {std::string(name)});
    }
    bool stopped() const { return false; }
};

void print_summary(const ConvertRun &run)
{
    const ConvertCounts &c = run.counts;
    std::string line = std::to_string(c.converted) + (c.converted == 1 ? " file " : " files ") +
                       (run.command.dry_run ? "to convert" : "converted");
    if (c.left > 0)
        line += ", " + std::to_string(c.left) + " left unchanged";
    line += ", " + std::to_string(c.failed) + " failed";
    report(line);
}

// Converts every document below each folder given, in place or into the
// folder OUT; a file that fails leaves the others to go on.
int convert_folders(ConvertRun &run)
{
    const ConvertCommand &command = run.command;
    remove_temporary_on_signals();
    int out = -1;
    struct stat out_status{};
    if (!command.in_place) {
        int error = command.dry_run ? 0 : make_folders(command.output);
        out = error == 0 ? ::open(command.output.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        if (out < 0 && !command.dry_run) {
            report(failure_text("cannot make", command.output, error != 0 ? error : errno));
            return exit_failed;
        }
        if (out >= 0)
            ::fstat(out, &out_status);
    }
    OutputFolder output;
    for (const std::string &given : command.inputs) {
        int root = open_walk_root(given);
        if (root < 0 && errno == ENOTDIR) {
            convert_named(run, given, command.in_place ? -1 : out);
            continue;
        }
        if (root < 0) {
            fail(run, failure_text("cannot read", given, errno));
            continue;
        }
        SiteWalk walk{.root = given, .skip_device = out_status.st_dev, .skip_inode = out_status.st_ino,
                      .links_to_files = false};
        FolderVisitor visitor{.run = run, .given = given, .out = command.in_place ? -1 : out, .output = output};
        walk_folder(walk, {.fd = root, .rel = ""}, visitor);
        ::close(root);
    }
    if (out >= 0)
        ::close(out);
    print_summary(run);
    return run.counts.failed == 0 && !run.counts.looked ? exit_done : exit_failed;
}

}  // namespace

int convert_files(const ConvertCommand &command)
{
    ConvertRun run{.command = command,
                   .rules = {.from = command.options.from,
                             .to = command.options.to,
                             .declared = command.options.declared,
                             .counted = command.dry_run}};
    if (command.recursive)
        return convert_folders(run);
    if (!command.in_place)
        return convert_inputs(run);
    remove_temporary_on_signals();
    for (const std::string &given : command.inputs)
        convert_named(run, given, -1);
    return run.counts.failed == 0 && !run.counts.looked ? exit_done : exit_failed;
}
