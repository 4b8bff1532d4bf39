/*
 * Does one job of a render run at a time: it opens and hashes a source file, compares it with what
 * the last run recorded, then leaves it, copies it or renders it. In work_on_batch a worker draws
 * job indexes from a shared counter and writes each result as one line, which read_result parses
 * back into the table of results. result_record and read_result must therefore agree on the order
 * of fields. The read buffer and the caches are static, so they last from job to job, and one
 * process must not run two jobs at once.
 */
#include "offline/render_job.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "io/descriptor.h"
#include "offline/atomic_file.h"
#include "offline/progress.h"
#include "offline/render_page.h"

namespace {

// A result travels from a worker to the coordinator in one write, which a
// pipe keeps whole when it is no longer than this.
inline constexpr std::size_t max_result_bytes = PIPE_BUF;
// Sources are read in blocks of this size for their hash and their copy.
inline constexpr std::size_t source_block_bytes = 256 * 1024;

std::string error_text(int error)
{
    return std::strerror(error);
}

// Closes its descriptor at the end of its scope, so the early returns of do_job need no cleanup;
// -1 means none is held.
struct SourceFile {
    int fd = -1;
    ~SourceFile() { if (fd >= 0) ::close(fd); }
};

}  // namespace

// Reads from the descriptor's current position to its end, feeding the hash and, unless copy_to is
// -1, writing the same bytes there. An empty file succeeds with nothing hashed. On failure the
// sign of error tells the side: 5 means the source failed with errno 5, -28 that the copy did with
// errno 28.
bool read_source(int fd, ContentHash &hash, int copy_to, int &error)
{
    // Static, so that 256 KiB stay off the stack; each call overwrites it.
    static std::array<char, source_block_bytes> block;
    for (;;) {
        std::ptrdiff_t n = read_some(fd, block.data(), block.size());
        if (n < 0) {
            error = errno;
            return false;
        }
        if (n == 0)
            return true;
        std::string_view bytes(block.data(), static_cast<std::size_t>(n));
        hash_bytes(hash, bytes);
        if (copy_to >= 0 && !write_all(copy_to, bytes.data(), bytes.size())) {
            error = -errno;  // negative: the copy failed, not the source
            return false;
        }
    }
}

namespace {

// Catches outputs deleted from OUT while their source stayed the same. One missing page is enough
// to have the document rendered again through every gateway. Only existence is tested, not
// content.
bool outputs_exist(const RenderJob &job, const RenderLayout &layout)
{
    for (const std::string &output : outputs_of(job.rel, job.kind, layout)) {
        if (::access(output.c_str(), F_OK) != 0)
            return false;
    }
    return true;
}

// Expects source to be open already. The state is left for do_job to fill in.
JobResult copy_source(const RenderJob &job, const RenderLayout &layout, SourceFile &source, mode_t mode)
{
    JobResult result;
    std::string path = outputs_of(job.rel, job.kind, layout).front();
    std::size_t slash = path.rfind('/');
    static FolderCache folder;  // copies of one folder come one after another
    int folder_fd = cached_folder(folder, path.substr(0, slash));
    // errno is saved at once, before a later call can change it.
    int error = folder_fd < 0 ? errno : 0, read_error = 0;
    Written written = folder_fd < 0 ? Written::failed
                    : write_file({.folder = folder_fd, .name = std::string_view(path).substr(slash + 1), .mode = mode},
                                 [&](int fd) {
                                     ContentHash hash;
                                     start_hash(hash);
                                     // do_job has already read this descriptor to its end for the
                                     // hash, so without going back to the start the copy would be
                                     // empty.
                                     if (::lseek(source.fd, 0, SEEK_SET) != 0)
                                         read_error = errno;
                                     else if (read_source(source.fd, hash, fd, read_error))
                                         return Filled::done;
                                     return Filled::failed;
                                 },
                                 error);
    // Three failures are told apart: written failed carries its reason in error, a negative
    // read_error is a failed write of the copy and is negated back into an errno, and a positive
    // one is the source's own.
    if (written == Written::failed || (written == Written::fill_failed && read_error < 0))
        result.message = "cannot write " + shown_name(path) + ": " + error_text(written == Written::failed ? error : -read_error);
    else if (written == Written::fill_failed)
        result.message = "cannot read: " + error_text(read_error);
    else
        result.outcome = JobOutcome::rendered;
    return result;
}

// Stops at the first gateway that fails; pages written before it stay in place. The outcome
// becomes rendered only after the last gateway, so a partly rendered document is never reported as
// done.
JobResult render_document(const JobSetting &setting, const RenderJob &job)
{
    JobResult result;
    for (const std::string &gateway_file : page_gateways(setting.layout)) {
        int error = 0;
        PageOutcome page = render_page(setting.site, job.rel, gateway_file, setting.layout, setting.settings, error);
        if (page == PageOutcome::not_document) {
            result.message = "not served by " + gateway_file + " (it cannot be read)";
            return result;
        }
        if (page == PageOutcome::write_failed) {
            std::string page = setting.layout.out + setting.layout.script_prefix + "/" + gateway_file + "/" + job.rel;
            result.message = "cannot write " + shown_name(page) + ": " + error_text(error);
            return result;
        }
    }
    result.outcome = JobOutcome::rendered;
    return result;
}

// "index outcome kind size mtime hash message", tab-separated, one line.
std::string result_record(std::size_t index, const JobResult &result)
{
    std::string line = std::to_string(index) + "\t" + static_cast<char>(result.outcome) + "\t" +
                       manifest_line("", result.state);
    // With an empty path the manifest line ends in the tab after the hash, so the message simply
    // follows as the last field.
    line.pop_back();  // manifest_line's line feed
    // Cut so the whole record fits one pipe write: with a PIPE_BUF of 4096 and 90 bytes of fields,
    // the message keeps at most 4004 bytes, and the line feed makes 4095. Line feeds inside it
    // become spaces, since one ends the record; tabs may stay, as nothing is split after the
    // message.
    std::string message = result.message.substr(0, max_result_bytes - line.size() - 2);
    std::replace(message.begin(), message.end(), '\n', ' ');
    return line + message + "\n";
}

}  // namespace

DocumentTrees &site_trees()
{
    static DocumentTrees trees;  // the run's, the same for every job
    return trees;
}

TreeCache &site_tree_cache()
{
    static TreeCache cache;
    return cache;
}

// The content is hashed on every run, even when size and time match, because an edit can keep
// both.
JobResult do_job(const JobSetting &setting, const RenderJob &job)
{
    JobResult result;
    SourceFile source;
    // Set beforehand so that the message still has a reason to name if the open fails without
    // setting errno.
    errno = ENOENT;
    source.fd = open_confined(site_trees(), &site_tree_cache(), (setting.site + "/" + job.rel).c_str());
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
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    SourceState state{.kind = job.kind,
                      .size = static_cast<std::uint64_t>(status.st_size),
                      .mtime_ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
                      .hash = hash_value(hash)};
    // An outdated entry never counts as the same, however equal the file is: its pages came from
    // another build or other options.
    bool same = job.has_old && !job.old_outdated && job.old.size == state.size && job.old.mtime_ns == state.mtime_ns &&
                job.old.hash == state.hash;
    if (!setting.force && same && outputs_exist(job, setting.layout)) {
        result.outcome = JobOutcome::unchanged;
    } else if (job.kind == SiteFileKind::copy) {
        // Only the permission bits go to the copy; set-user-id, set-group-id and sticky are
        // dropped.
        result = copy_source(job, setting.layout, source, status.st_mode & 0777);
    } else {
        source = {};
        result = render_document(setting, job);
    }
    // Must come after the branches, since copy_source and render_document return a fresh result
    // that would overwrite it.
    result.state = state;
    return result;
}

// Returns the job's index, or -1 for a malformed line, in which case results is untouched. The
// index is checked against the table before it is used, and each number must fill its whole field,
// so "7x" is refused. Whatever follows the sixth tab is the message.
std::ptrdiff_t read_result(std::string_view line, std::vector<JobResult> &results)
{
    std::string_view index_text, outcome, kind, size, mtime, hash;
    std::size_t index = 0;
    SourceState state{};
    if (!take_field(line, index_text) || !take_field(line, outcome) || !take_field(line, kind) ||
        !take_field(line, size) || !take_field(line, mtime) || !take_field(line, hash) ||
        !number_of(index_text, index) || index >= results.size() || outcome.size() != 1 ||
        kind.size() != 1 || !number_of(size, state.size) || !number_of(mtime, state.mtime_ns) ||
        !digest_of(hash, state.hash))
        return -1;
    state.kind = static_cast<SiteFileKind>(kind[0]);
    JobResult &result = results[index];
    result = {.reported = true, .outcome = static_cast<JobOutcome>(outcome[0]), .state = state, .message = std::string(line)};
    return static_cast<std::ptrdiff_t>(index);
}

// Runs as the whole life of a worker process. fetch_add hands each index out once among the
// workers sharing next: if it stands at 5, one gets 5 and the next caller 6. Jobs marked keep are
// passed over without a record. A failed write ends the loop, as later results could not be
// delivered either. Leaving by _exit skips exit handlers and the flushing of inherited stdio
// buffers.
void work_on_batch(const JobSetting &setting, const std::vector<RenderJob> &jobs, std::atomic<std::size_t> &next,
                   int results)
{
    for (std::size_t index; (index = next.fetch_add(1)) < jobs.size();) {
        if (jobs[index].keep)
            continue;
        std::string record = result_record(index, do_job(setting, jobs[index]));
        if (!write_all(results, record.data(), record.size()))
            break;
    }
    ::_exit(0);
}

// Estimates a job's work in source bytes: a 1000-byte document with three encodings passes through
// four gateways, the chooser included, and counts 4000, while a copy of that size counts 1000.
std::uint64_t job_bytes(const RenderJob &job, const RenderLayout &layout)
{
    return job.size * (job.kind == SiteFileKind::document ? page_gateways(layout).size() : 1);
}
