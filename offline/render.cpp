#include "offline/render.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <getopt.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "encodings/utf8.h"
#include "gateway/gateway.h"
#include "offline/atomic_file.h"
#include "gateway/confinement.h"
#include "gateway/document.h"

namespace fs = std::filesystem;

namespace {

// A result travels from a worker to the coordinator in one write, which a
// pipe keeps whole when it is no longer than this.
inline constexpr std::size_t max_result_bytes = PIPE_BUF;
// Sources are read in blocks of this size for their hash and their copy.
inline constexpr std::size_t source_block_bytes = 256 * 1024;
// The progress bar is drawn at most this often.
inline constexpr auto progress_interval = std::chrono::milliseconds(100);
inline constexpr int progress_width = 24;

// Files are brought up to date in batches of at most this many, so that what
// the run holds does not grow with the site: a batch, its results and one
// folder's names at each level of the walk.
inline constexpr std::size_t render_batch_files = 1024;

// One file of the site to bring up to date.
struct RenderJob {
    std::string   rel;                   // its path in the site, without a leading "/"
    SiteFileKind  kind;
    std::uint64_t size = 0;              // as the walk found it, for the progress bar
    bool          has_old = false;       // the last run recorded it as this kind
    SourceState   old{};                 // what it recorded
    bool          old_outdated = false;  // and that its pages are to be made again
    bool          keep = false;          // the walk could not read it: the last entry stays as it was
};

enum class JobOutcome : char { rendered = 'R', unchanged = 'U', failed = 'F' };

struct JobResult {
    bool        reported = false;
    JobOutcome  outcome = JobOutcome::failed;
    SourceState state{};
    std::string message;
};

struct Progress;

// What the run has done so far, for its summary line.
struct RenderCounts {
    std::size_t documents = 0, rendered = 0, unchanged = 0, copied = 0, removed = 0, failed = 0;
};

struct RenderRun {
    const RenderOptions   &options;
    std::string            site;                 // absolute, without a final "/"
    dev_t                  out_device = 0;       // OUT, left out of the walk when it lies in the site
    ino_t                  out_inode = 0;
    int                    out_fd = -1;          // OUT's folder, below which old outputs are removed
    RenderLayout           layout;
    RenderLayout           old_layout{};         // the last run's, with this run's out
    ManifestReader         old{};                // the last run's manifest, read along with the walk
    bool                   have_old = false;
    bool                   force = false;        // the program or the options changed
    std::string            fingerprint{};
    AtomicFile             manifest{};           // this run's, written batch by batch
    bool                   manifest_ok = false;
    std::vector<RenderJob> jobs{};               // the current batch
    std::vector<JobResult> results{};
    RenderCounts           counts{};
    Progress              *progress = nullptr;
};

void complain(const std::string &what)
{
    std::fprintf(stderr, "tessaline render: %s\n", what.c_str());
}

void append_escape(std::string &shown, unsigned char byte)
{
    switch (byte) {
    case '\\': shown += "\\\\"; return;
    case '\t': shown += "\\t"; return;
    case '\n': shown += "\\n"; return;
    case '\r': shown += "\\r"; return;
    }
    std::array<char, 5> hex;
    std::snprintf(hex.data(), hex.size(), "\\x%02x", byte);
    shown += hex.data();
}

// A name as a message shows it. A file name may hold any byte, and a
// terminal acts on some: control characters (C1's too), a backslash and
// bytes that are not UTF-8 are written as escapes ("\n", "\x1b", "\\"),
// every other character as it is.
std::string shown_name(std::string_view name)
{
    std::string shown;
    for (std::size_t at = 0; at < name.size();) {
        auto *bytes = reinterpret_cast<const unsigned char *>(name.data() + at);
        int length = utf8_sequence_length(bytes, name.size() - at);
        bool c1_control = length == 2 && bytes[0] == 0xc2 && bytes[1] < 0xa0;
        if (length < 1 || bytes[0] < 0x20 || bytes[0] == 0x7f || bytes[0] == '\\' || c1_control) {
            std::size_t escaped = c1_control ? 2 : 1;
            for (std::size_t i = 0; i < escaped; ++i)
                append_escape(shown, bytes[i]);
            at += escaped;
            continue;
        }
        shown.append(name.substr(at, static_cast<std::size_t>(length)));
        at += static_cast<std::size_t>(length);
    }
    return shown;
}

std::string error_text(int error)
{
    return std::strerror(error);
}

bool is_document(std::string_view name)
{
    std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && find_extension(name.substr(dot + 1));
}

// The workers, for the coordinator's signal handler: a run that is stopped
// stops its workers, each of which removes its temporary file.
inline constexpr std::size_t max_workers = 1024;
std::array<pid_t, max_workers> worker_pids{};
volatile std::sig_atomic_t worker_count = 0;
volatile std::sig_atomic_t stop_signal = 0;

void stop_workers(int signal_number)
{
    stop_signal = signal_number;
    for (std::sig_atomic_t i = 0; i < worker_count; ++i)
        ::kill(worker_pids[static_cast<std::size_t>(i)], signal_number);
}

void forward_stop_signals()
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action{};
        action.sa_handler = stop_workers;
        sigaction(signal_number, &action, nullptr);
    }
}

// Ends the coordinator as the signal that stopped the run would have.
void end_if_stopped()
{
    if (stop_signal == 0)
        return;
    std::signal(stop_signal, SIG_DFL);
    std::raise(stop_signal);
}

// --- the walk ---

// Calls visitor.file(rel, kind, size) for every file of the site in walk
// order (path_before), and visitor.unreadable(rel, why) in its place for a
// folder or name it cannot read: hidden names, OUT and links to folders are
// left out.
template <typename Visitor>
void walk_folder(RenderRun &run, const std::string &folder_rel, Visitor &visitor)
{
    std::string folder = run.site + "/" + folder_rel;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) {
        visitor.unreadable(folder_rel, "cannot read the folder: " + error_text(errno));
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) {  // a part of its names is no answer for the rest
        visitor.unreadable(folder_rel, "cannot read the folder: " + error_text(error));
        return;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        if (stop_signal != 0)
            return;
        std::string rel = folder_rel.empty() ? name : folder_rel + "/" + name;
        std::string path = run.site + "/" + rel;
        struct stat link{}, target{};
        if (::lstat(path.c_str(), &link) != 0) {
            if (errno != ENOENT)  // else gone meanwhile
                visitor.unreadable(rel, "cannot read: " + error_text(errno));
            continue;
        }
        bool resolved = ::stat(path.c_str(), &target) == 0;
        if (resolved && S_ISDIR(target.st_mode)) {
            bool is_out = target.st_dev == run.out_device && target.st_ino == run.out_inode;
            if (!S_ISLNK(link.st_mode) && !is_out)
                walk_folder(run, rel, visitor);
            continue;
        }
        if (!walkable_path(rel)) {
            visitor.unreadable(rel, "name left out (a line feed or too long)");
            continue;
        }
        SiteFileKind kind = is_document(name) ? SiteFileKind::document : SiteFileKind::copy;
        visitor.file(rel, kind, resolved && S_ISREG(target.st_mode) ? static_cast<std::uint64_t>(target.st_size) : 0);
    }
}

// --- one job, in a worker ---

struct SourceFile {
    int fd = -1;
    ~SourceFile() { if (fd >= 0) ::close(fd); }
};

bool read_source(int fd, ContentHash &hash, int copy_to, int &error)
{
    static std::array<char, source_block_bytes> block;
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            return false;
        }
        if (n == 0)
            return true;
        std::string_view bytes(block.data(), static_cast<std::size_t>(n));
        hash_bytes(hash, bytes);
        if (copy_to >= 0 && !write_fully(copy_to, bytes.data(), bytes.size())) {
            error = -errno;  // negative: the copy failed, not the source
            return false;
        }
    }
}

bool outputs_exist(const RenderJob &job, const RenderLayout &layout)
{
    for (const std::string &output : outputs_of(job.rel, job.kind, layout)) {
        if (::access(output.c_str(), F_OK) != 0)
            return false;
    }
    return true;
}

JobResult copy_source(const RenderJob &job, const RenderLayout &layout, SourceFile &source, mode_t mode)
{
    JobResult result;
    std::string path = outputs_of(job.rel, job.kind, layout).front();
    std::error_code failure;
    fs::create_directories(fs::path(path).parent_path(), failure);
    AtomicFile file;
    if (failure || !open_atomic(file, path, mode)) {
        result.message = "cannot write " + shown_name(path) + ": " + (failure ? failure.message() : error_text(file.error));
        return result;
    }
    ContentHash hash;
    start_hash(hash);
    int error = 0;
    if (::lseek(source.fd, 0, SEEK_SET) != 0 || !read_source(source.fd, hash, file.fd, error)) {
        result.message = error < 0 ? "cannot write " + shown_name(path) + ": " + error_text(-error)
                                   : "cannot read: " + error_text(error ? error : errno);
        return result;
    }
    if (!commit_atomic(file, false)) {
        result.message = "cannot write " + shown_name(path) + ": " + error_text(errno);
        return result;
    }
    result.outcome = JobOutcome::rendered;
    return result;
}

JobResult render_document(const RenderRun &run, const RenderJob &job)
{
    JobResult result;
    for (const std::string &gateway_file : page_gateways(run.layout)) {
        int error = 0;
        PageOutcome page = render_page(run.site, job.rel, gateway_file, run.layout, error);
        if (page == PageOutcome::not_document) {
            result.message = "not served by " + gateway_file + " (it cannot be read)";
            return result;
        }
        if (page == PageOutcome::write_failed) {
            result.message = "cannot write its page for " + gateway_file + ": " + error_text(error);
            return result;
        }
    }
    result.outcome = JobOutcome::rendered;
    return result;
}

// The site is the document root: a file is read only as the gateway would
// read it, so a link out of the site is neither hashed nor copied.
DocumentTrees &site_trees()
{
    static DocumentTrees trees;
    return trees;
}

JobResult do_job(const RenderRun &run, const RenderJob &job)
{
    JobResult result;
    SourceFile source;
    errno = ENOENT;
    source.fd = open_confined(site_trees(), (run.site + "/" + job.rel).c_str());
    struct stat status;
    if (source.fd < 0 || ::fstat(source.fd, &status) != 0) {
        result.message = "cannot read: " + error_text(errno);
        return result;
    }
    if (!S_ISREG(status.st_mode)) {
        result.message = "cannot read: not a regular file";
        return result;
    }
    ContentHash hash;
    start_hash(hash);
    int error = 0;
    if (!read_source(source.fd, hash, -1, error)) {
        result.message = "cannot read: " + error_text(error);
        return result;
    }
    SourceState state{job.kind, static_cast<std::uint64_t>(status.st_size),
                      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
                      hash_value(hash)};
    bool same = job.has_old && !job.old_outdated && job.old.size == state.size && job.old.mtime_ns == state.mtime_ns &&
                job.old.hash == state.hash;
    if (!run.force && same && outputs_exist(job, run.layout)) {
        result.outcome = JobOutcome::unchanged;
    } else if (job.kind == SiteFileKind::copy) {
        result = copy_source(job, run.layout, source, status.st_mode & 0777);
    } else {
        source = {};
        result = render_document(run, job);
    }
    result.state = state;
    return result;
}

// "index outcome kind size mtime hash message", tab-separated, one line.
std::string result_record(std::size_t index, const JobResult &result)
{
    std::string line = std::to_string(index) + "\t" + static_cast<char>(result.outcome) + "\t" +
                       manifest_line("", result.state);
    line.pop_back();  // manifest_line's line feed
    std::string message = result.message.substr(0, max_result_bytes - line.size() - 2);
    std::replace(message.begin(), message.end(), '\n', ' ');
    return line + message + "\n";
}

// Reads a worker's result record into run.results: the job's index, or -1.
std::ptrdiff_t parse_result(std::string_view line, RenderRun &run)
{
    std::string_view index_text, outcome, kind, size, mtime, hash;
    std::size_t index = 0;
    SourceState state{};
    if (!take_field(line, index_text) || !take_field(line, outcome) || !take_field(line, kind) ||
        !take_field(line, size) || !take_field(line, mtime) || !take_field(line, hash) ||
        !number_of(index_text, index) || index >= run.results.size() || outcome.size() != 1 ||
        kind.size() != 1 || !number_of(size, state.size) || !number_of(mtime, state.mtime_ns) ||
        !digest_of(hash, state.hash))
        return -1;
    state.kind = static_cast<SiteFileKind>(kind[0]);
    JobResult &result = run.results[index];
    result = {true, static_cast<JobOutcome>(outcome[0]), state, std::string(line)};
    return static_cast<std::ptrdiff_t>(index);
}

// Takes jobs by number until none is left, and reports each on results.
[[noreturn]] void work(const RenderRun &run, std::atomic<std::size_t> &next, int results)
{
    for (std::size_t index; (index = next.fetch_add(1)) < run.jobs.size();) {
        if (run.jobs[index].keep)
            continue;
        std::string record = result_record(index, do_job(run, run.jobs[index]));
        if (!write_fully(results, record.data(), record.size()))
            break;
    }
    ::_exit(0);
}

// --- progress ---

struct Progress {
    bool                                  shown;
    std::size_t                           files_total = 0, files_done = 0;
    std::uint64_t                         bytes_total = 0, bytes_done = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point drawn{};
};

std::uint64_t job_bytes(const RenderJob &job, const RenderLayout &layout)
{
    return job.size * (job.kind == SiteFileKind::document ? page_gateways(layout).size() : 1);
}

void draw(Progress &progress, bool last)
{
    auto now = std::chrono::steady_clock::now();
    if (!progress.shown || (!last && now - progress.drawn < progress_interval))
        return;
    progress.drawn = now;
    double part = progress.bytes_total ? double(progress.bytes_done) / double(progress.bytes_total)
                  : progress.files_total ? double(progress.files_done) / double(progress.files_total) : 1.0;
    int filled = static_cast<int>(part * progress_width);
    double elapsed = std::chrono::duration<double>(now - progress.start).count();
    long left = part > 0 ? static_cast<long>(elapsed / part - elapsed + 0.5) : 0;
    std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu files  %.1f/%.1f MB  %ld:%02ld left ", filled,
                 "########################", progress_width - filled, "", progress.files_done,
                 progress.files_total, double(progress.bytes_done) / 1e6, double(progress.bytes_total) / 1e6,
                 left / 60, left % 60);
    if (last)
        std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

// --- the coordinator ---

// What the walk finds, counted for the progress bar's totals.
struct CountingVisitor {
    Progress           &progress;
    const RenderLayout &layout;
    void file(const std::string &, SiteFileKind kind, std::uint64_t size)
    {
        ++progress.files_total;
        progress.bytes_total += job_bytes({.rel = {}, .kind = kind, .size = size}, layout);
    }
    void unreadable(const std::string &, const std::string &) {}  // the run's own walk reports it
};

void read_results(RenderRun &run, int results, Progress &progress)
{
    std::string pending;
    std::array<char, 65536> block;
    for (;;) {
        ssize_t n = ::read(results, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(block.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
            std::ptrdiff_t index = parse_result({pending.data() + start, lf - start}, run);
            if (index < 0)
                continue;
            const RenderJob &job = run.jobs[static_cast<std::size_t>(index)];
            const JobResult &result = run.results[static_cast<std::size_t>(index)];
            if (result.outcome == JobOutcome::failed) {
                if (progress.shown)
                    std::fputs("\r\033[K", stderr);
                complain(shown_name(job.rel) + ": " + result.message);
            }
            ++progress.files_done;
            progress.bytes_done += job_bytes(job, run.layout);
            draw(progress, false);
        }
        pending.erase(0, start);
    }
}

bool run_workers(RenderRun &run, Progress &progress)
{
    run.results.assign(run.jobs.size(), JobResult{});
    if (std::all_of(run.jobs.begin(), run.jobs.end(), [](const RenderJob &job) { return job.keep; }))
        return true;
    void *shared = ::mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int pipe_ends[2];
    if (shared == MAP_FAILED || ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        complain("cannot start the workers: " + error_text(errno));
        return false;
    }
    auto *next = new (shared) std::atomic<std::size_t>(0);
    std::size_t count = std::clamp<std::size_t>(run.options.jobs, 1, std::min(run.jobs.size(), max_workers));
    std::vector<pid_t> workers;
    std::fflush(nullptr);
    for (std::size_t i = 0; i < count && stop_signal == 0; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            remove_temporary_on_signals();
            ::close(pipe_ends[0]);
            work(run, *next, pipe_ends[1]);
        }
        if (pid > 0) {
            workers.push_back(pid);
            worker_pids[workers.size() - 1] = pid;
            worker_count = static_cast<std::sig_atomic_t>(workers.size());
        }
    }
    ::close(pipe_ends[1]);
    if (workers.empty())
        complain("cannot start the workers: " + error_text(errno));
    read_results(run, pipe_ends[0], progress);
    ::close(pipe_ends[0]);
    for (pid_t pid : workers) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::munmap(shared, sizeof(std::atomic<std::size_t>));
    worker_count = 0;
    if (stop_signal != 0)
        abandon_atomic(run.manifest);
    end_if_stopped();
    for (std::size_t i = 0; i < run.jobs.size(); ++i) {
        if (!run.results[i].reported && !run.jobs[i].keep) {
            run.results[i].message = "not done: its worker ended";
            complain(shown_name(run.jobs[i].rel) + ": " + run.results[i].message);
        }
    }
    return true;
}

// Removes OUT's file at rel and then every folder above it that this leaves
// empty, each reached below OUT through no link: true when removed, else
// false with errno (ENOENT: it was not there).
bool remove_below(int out_fd, std::string_view rel)
{
    for (bool file = true;; file = false) {
        std::size_t slash = rel.rfind('/');
        std::string_view folder = slash == rel.npos ? std::string_view(".") : rel.substr(0, slash);
        std::string name(rel.substr(slash == rel.npos ? 0 : slash + 1));
        int folder_fd = open_by_walk(out_fd, folder, O_PATH | O_DIRECTORY);
        bool removed = folder_fd >= 0 && ::unlinkat(folder_fd, name.c_str(), file ? 0 : AT_REMOVEDIR) == 0;
        int error = errno;
        if (folder_fd >= 0)
            ::close(folder_fd);
        if (file && !removed) {
            errno = error;
            return false;
        }
        if (!removed || slash == rel.npos)
            return true;
        rel = folder;
    }
}

// Removes the outputs the last run made for rel and this run does not: all of
// them when its source is gone (now is null), else those of another layout.
void remove_stale_outputs(RenderRun &run, std::string_view rel, const SourceState &old, const RenderJob *now)
{
    std::vector<std::string> kept;
    if (now)
        kept = outputs_of(rel, now->kind, run.layout);
    for (const std::string &output : outputs_of(rel, old.kind, run.old_layout)) {
        if (std::find(kept.begin(), kept.end(), output) != kept.end())
            continue;
        if (remove_below(run.out_fd, std::string_view(output).substr(run.layout.out.size() + 1))) {
            ++run.counts.removed;
        } else if (errno != ENOENT) {
            complain("cannot remove " + shown_name(output) + ": " + error_text(errno));
            ++run.counts.failed;
        }
    }
}

void write_manifest_text(RenderRun &run, const std::string &text)
{
    if (run.manifest_ok && !write_fully(run.manifest.fd, text.data(), text.size())) {
        run.manifest.error = errno;
        run.manifest_ok = false;
    }
}

// Brings the batch's files up to date, records them in the manifest in walk
// order and counts them.
void finish_batch(RenderRun &run)
{
    if (stop_signal != 0)
        return;
    run_workers(run, *run.progress);
    for (std::size_t i = 0; i < run.jobs.size(); ++i) {
        const RenderJob &job = run.jobs[i];
        const JobResult &result = run.results[i];
        if (!job.keep) {
            bool document = job.kind == SiteFileKind::document;
            run.counts.documents += document;
            run.counts.rendered += document && result.outcome == JobOutcome::rendered;
            run.counts.copied += !document && result.outcome == JobOutcome::rendered;
            run.counts.unchanged += document && result.outcome == JobOutcome::unchanged;
            run.counts.failed += result.outcome == JobOutcome::failed;
        }
        if (!job.keep && result.outcome != JobOutcome::failed)
            write_manifest_text(run, manifest_line(job.rel, result.state));
        else if (job.has_old)  // its old pages stay, marked when another build or other options made them
            write_manifest_text(run, manifest_line(job.rel, job.old, job.old_outdated || run.force));
    }
    run.jobs.clear();
    run.results.clear();
}

void add_job(RenderRun &run, RenderJob job)
{
    run.jobs.push_back(std::move(job));
    if (run.jobs.size() == render_batch_files)
        finish_batch(run);
}

// The last run's entries that the walk has passed: their sources are gone.
void pass_old_entries_before(RenderRun &run, std::string_view rel)
{
    while (run.old.has && path_before(run.old.rel, rel)) {
        remove_stale_outputs(run, run.old.rel, run.old.state, nullptr);
        next_manifest_entry(run.old);
    }
}

// One file of the walk: the last run's entries before it are gone, its own
// is taken along, and the batch is done when full.
void take_file(RenderRun &run, const std::string &rel, SiteFileKind kind, std::uint64_t size)
{
    RenderJob job{.rel = rel, .kind = kind, .size = size};
    pass_old_entries_before(run, rel);
    if (run.old.has && run.old.rel == rel) {
        job.has_old = run.old.state.kind == kind;
        job.old = run.old.state;
        job.old_outdated = run.old.outdated;
        remove_stale_outputs(run, rel, run.old.state, &job);
        next_manifest_entry(run.old);
    }
    // A file where a folder was: the folder's outputs are in the way of its own.
    while (run.old.has && lies_in(run.old.rel, rel)) {
        remove_stale_outputs(run, run.old.rel, run.old.state, nullptr);
        next_manifest_entry(run.old);
    }
    add_job(run, std::move(job));
}

// A folder or file the walk cannot read: the last run's entries for it, and
// for everything in it, stay as they were, and their pages too (but for
// those of another layout).
void take_unreadable(RenderRun &run, const std::string &rel, const std::string &why)
{
    if (run.progress->shown)
        std::fputs("\r\033[K", stderr);
    complain((rel.empty() ? std::string(".") : shown_name(rel)) + ": " + why);
    ++run.counts.failed;
    pass_old_entries_before(run, rel);
    while (run.old.has && (run.old.rel == rel || lies_in(run.old.rel, rel))) {
        RenderJob job{.rel = run.old.rel,
                      .kind = run.old.state.kind,
                      .has_old = true,
                      .old = run.old.state,
                      .old_outdated = run.old.outdated,
                      .keep = true};
        remove_stale_outputs(run, job.rel, job.old, &job);
        next_manifest_entry(run.old);
        add_job(run, std::move(job));
    }
}

// What the walk finds, as the run takes it.
struct RunVisitor {
    RenderRun &run;
    void file(const std::string &rel, SiteFileKind kind, std::uint64_t size) { take_file(run, rel, kind, size); }
    void unreadable(const std::string &rel, const std::string &why) { take_unreadable(run, rel, why); }
};

// What the pages depend on besides the sources: this very program and the options.
std::string fingerprint_of(const RenderLayout &layout)
{
    ContentHash hash;
    start_hash(hash);
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        int error = 0;
        read_source(fd, hash, -1, error);
        ::close(fd);
    }
    hash_bytes(hash, manifest_header("", layout));
    return digest_text(hash_value(hash));
}

// The folders in the site where the gateways' pages go: each folder of the
// prefix, then each gateway's. A file of the site at one is copied there
// and leaves no room for the pages: each is named, and the run not begun.
std::size_t report_files_in_the_way(const std::string &site, const RenderLayout &layout)
{
    const std::string &prefix = layout.script_prefix;
    std::vector<std::string> folders;
    for (std::size_t end = 1; end <= prefix.size(); ++end) {
        end = std::min(prefix.find('/', end), prefix.size());
        folders.push_back(prefix.substr(1, end - 1));
    }
    for (const std::string &gateway : page_gateways(layout))
        folders.push_back(prefix.empty() ? gateway : prefix.substr(1) + "/" + gateway);
    std::size_t found = 0;
    for (const std::string &rel : folders) {
        std::string path = site + "/" + rel;
        struct stat status{};
        if (!walkable_path(rel) || ::lstat(path.c_str(), &status) != 0)
            continue;  // nothing there, or nothing the walk would copy
        if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            continue;
        complain(shown_name(rel) + ": a file of the site lies where the gateways' pages go (see --script-prefix)");
        ++found;
    }
    return found;
}

struct FolderFd {
    int fd = -1;
    ~FolderFd() { if (fd >= 0) ::close(fd); }
};

}  // namespace

int render_site(const RenderOptions &options)
{
    std::error_code failure;
    fs::path site = fs::canonical(options.site, failure);
    if (failure || !fs::is_directory(site)) {
        complain("cannot read the site " + shown_name(options.site) + ": " +
                 (failure ? failure.message() : error_text(ENOTDIR)));
        return exit_failed;
    }
    std::string site_path = site.string() == "/" ? "" : site.string();
    if (report_files_in_the_way(site_path, {{}, options.script_prefix, options.encodings}) > 0)
        return exit_failed;
    fs::create_directories(options.out, failure);
    fs::path out = fs::canonical(options.out, failure);
    struct stat out_status{};
    if (failure || ::stat(out.c_str(), &out_status) != 0) {
        complain("cannot make " + shown_name(options.out) + ": " + (failure ? failure.message() : error_text(errno)));
        return exit_failed;
    }
    if (!S_ISDIR(out_status.st_mode)) {
        complain("cannot make " + shown_name(options.out) + ": " + error_text(ENOTDIR));
        return exit_failed;
    }
    if (out == site) {
        complain("OUT must not be the site itself: its copies would be its own files");
        return exit_usage;
    }
    FolderFd out_folder{::open(out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (out_folder.fd < 0) {
        complain("cannot make " + shown_name(options.out) + ": " + error_text(errno));
        return exit_failed;
    }
    Progress progress{options.progress};
    RenderRun run{.options = options,
                  .site = site_path,
                  .out_device = out_status.st_dev,
                  .out_inode = out_status.st_ino,
                  .out_fd = out_folder.fd,
                  .layout = {out.string(), options.script_prefix, options.encodings},
                  .progress = &progress};
    run.fingerprint = fingerprint_of(run.layout);
    // The trees keep a view of the root's name: run.site itself, not a copy.
    set_document_trees(site_trees(), run.site.empty() ? std::string_view("/") : std::string_view(run.site), "",
                       false);
    std::string manifest_path = run.layout.out + "/" + std::string(manifest_name);
    ManifestFound found = open_manifest(run.old, manifest_path);
    if (found == ManifestFound::untrusted)
        complain(shown_name(manifest_path) +
                 ": not a manifest this program wrote; everything is rendered again and nothing removed");
    run.have_old = found == ManifestFound::trusted;
    if (!run.have_old)
        run.old.has = false;
    run.force = !run.have_old || run.old.fingerprint != run.fingerprint;
    run.old_layout = run.old.layout;
    run.old_layout.out = run.layout.out;

    auto start = std::chrono::steady_clock::now();
    if (progress.shown) {  // a first walk, for the totals
        CountingVisitor count{progress, run.layout};
        walk_folder(run, "", count);
    }
    forward_stop_signals();  // from here on a stop leaves nothing half-written
    run.manifest_ok = open_atomic(run.manifest, manifest_path, new_file_mode());
    write_manifest_text(run, manifest_header(run.fingerprint, run.layout));
    run.jobs.reserve(render_batch_files);
    RunVisitor take{run};
    walk_folder(run, "", take);
    finish_batch(run);
    if (stop_signal != 0) {
        abandon_atomic(run.manifest);
        end_if_stopped();
    }
    for (; run.old.has; next_manifest_entry(run.old))
        remove_stale_outputs(run, run.old.rel, run.old.state, nullptr);
    draw(progress, true);
    if (!run.manifest_ok || !commit_atomic(run.manifest, false)) {
        complain("cannot write " + shown_name(manifest_path) + ": " +
                 error_text(run.manifest.error ? run.manifest.error : errno));
        run.manifest_ok = false;
    }

    const RenderCounts &c = run.counts;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("tessaline render: %zu documents into %zu encodings: %zu rendered, %zu unchanged; "
                "%zu other files copied; %zu outputs removed; %zu failed; %.2f s\n",
                c.documents, run.layout.encodings.size(), c.rendered, c.unchanged, c.copied, c.removed, c.failed,
                seconds);
    return c.failed == 0 && run.manifest_ok ? exit_done : exit_failed;
}

// --- the command ---

static void print_render_usage(std::FILE *to)
{
    std::fputs("usage: tessaline render [options] SITE OUT\n"
               "Writes every document of SITE through every gateway into OUT, at the paths the\n"
               "gateways serve it from (OUT/cgi-bin/to88592.exe/docs/a.html), and copies the\n"
               "other files to OUT/<same path>. A second run renders only what changed.\n"
               "  -p, --script-prefix P  the gateways' folder in addresses (default /cgi-bin)\n"
               "  -e, --encodings LIST   the gateways to render, names separated by commas (default all)\n"
               "  -j, --jobs N           worker processes (default: one per core)\n"
               "  -q, --quiet            no progress bar even on a terminal\n",
               to);
}

static int render_usage_error(const std::string &message)
{
    complain(message);
    std::fputs("Try 'tessaline render --help'.\n", stderr);
    return exit_usage;
}

int render_command(int argc, char **argv)
{
    static const option long_options[] = {
        {"script-prefix", required_argument, nullptr, 'p'}, {"encodings", required_argument, nullptr, 'e'},
        {"jobs", required_argument, nullptr, 'j'},          {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},                {nullptr, 0, nullptr, 0},
    };
    // One worker per core the run may use, as nproc counts them.
    cpu_set_t usable;
    long cores = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable)
                                                                     : ::sysconf(_SC_NPROCESSORS_ONLN);
    RenderOptions options{{}, {}, "/cgi-bin", all_encodings(), cores > 0 ? static_cast<unsigned>(cores) : 1u,
                          ::isatty(STDERR_FILENO) == 1};
    opterr = 0;
    optind = 1;
    for (int c; (c = getopt_long(argc, argv, "+:p:e:j:qh", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'p':
            options.script_prefix = optarg;
            if (!usable_prefix(options.script_prefix))
                return render_usage_error("unusable script prefix " + shown_name(optarg));
            break;
        case 'e': {
            std::string bad;
            options.encodings = encodings_named(optarg, bad);
            if (options.encodings.empty())
                return render_usage_error("unknown encoding " + shown_name(bad));
            break;
        }
        case 'j': {
            char *end = nullptr;
            long jobs = std::strtol(optarg, &end, 10);
            if (!end || *end || jobs < 1 || jobs > 1024)
                return render_usage_error("--jobs needs a number from 1 to 1024, not " + shown_name(optarg));
            options.jobs = static_cast<unsigned>(jobs);
            break;
        }
        case 'q': options.progress = false; break;
        case 'h': print_render_usage(stdout); return exit_done;
        case ':': return render_usage_error("missing value for " + shown_name(argv[optind - 1]));
        default: return render_usage_error("unknown option " + shown_name(argv[optind - 1]));
        }
    }
    if (argc - optind != 2)
        return render_usage_error("SITE and OUT are needed");
    options.site = argv[optind];
    options.out = argv[optind + 1];
    return render_site(options);
}
