// tessaline render's run: the site walked a batch at a time, each batch done
// by the workers, and the last run's outputs brought into line as the walk
// passes its manifest's entries.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "gateway/confinement.h"
#include "io/descriptor.h"
#include "offline/atomic_file.h"
#include "offline/job_pool.h"
#include "offline/layout.h"
#include "offline/manifest.h"
#include "offline/offline.h"
#include "offline/progress.h"
#include "offline/render_job.h"
#include "offline/site_walk.h"
#include "process_pool/process_pool.h"

namespace {

// Files are brought up to date in batches of at most this many, so that what
// the run holds does not grow with the site: a batch, its results and one
// folder's names at each level of the walk.
inline constexpr std::size_t render_batch_files = 1024;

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

std::string error_text(int error)
{
    return std::strerror(error);
}

// --- a batch, shared out among the workers ---

// Runs the batch; after a stop the run ends as the signal would have ended
// it, once the workers have, and leaves no manifest.
void run_workers(RenderRun &run, Progress &progress)
{
    JobSetting setting{.site = run.site, .layout = run.layout, .settings = run.options.settings, .force = run.force};
    if (!run_batch(setting, run.jobs, run.results, run.options.jobs, progress))
        return;
    if (pool_stop_signal() != 0)
        abandon_atomic(run.manifest);
    end_if_stopped();
    for (std::size_t i = 0; i < run.jobs.size(); ++i) {
        if (!run.results[i].reported && !run.jobs[i].keep) {
            run.results[i].message = "not done: its worker ended";
            complain(shown_name(run.jobs[i].rel) + ": " + run.results[i].message);
        }
    }
}

// --- the walk's files, batch by batch, beside the last run's entries ---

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
            clear_bar(*run.progress);
            complain("cannot remove " + shown_name(output) + ": " + error_text(errno));
            ++run.counts.failed;
        }
    }
}

void write_manifest_text(RenderRun &run, const std::string &text)
{
    if (run.manifest_ok && !write_all(run.manifest.fd, text.data(), text.size())) {
        run.manifest.error = errno;
        run.manifest_ok = false;
    }
}

// Brings the batch's files up to date, records them in the manifest in walk
// order and counts them.
void finish_batch(RenderRun &run)
{
    if (pool_stop_signal() != 0)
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
    clear_bar(*run.progress);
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

// What render takes a file of the walk for; the why when it is left out.
const char *site_file_of(const WalkedFile &file, SiteFileKind &kind, std::uint64_t &size)
{
    if (!walkable_path(file.rel))
        return "name left out (a line feed or too long)";
    kind = is_document(file.name) ? SiteFileKind::document : SiteFileKind::copy;
    size = S_ISREG(file.status.mode) ? static_cast<std::uint64_t>(file.status.size) : 0;
    return nullptr;
}

// What the walk finds, counted for the progress bar's totals.
struct CountingVisitor {
    Progress           &progress;
    const RenderLayout &layout;
    void file(const WalkedFile &file)
    {
        SiteFileKind kind{};
        std::uint64_t size = 0;
        if (site_file_of(file, kind, size))
            return;
        ++progress.files_total;
        progress.bytes_total += job_bytes({.rel = {}, .kind = kind, .size = size}, layout);
    }
    void unreadable(const std::string &, const std::string &) {}  // the run's own walk reports it
    void hidden(const WalkedFolder &, std::string_view) {}
    bool stopped() const { return false; }
};

// What the walk finds, as the run takes it.
struct RunVisitor {
    RenderRun &run;
    void file(const WalkedFile &file)
    {
        SiteFileKind kind{};
        std::uint64_t size = 0;
        if (const char *why = site_file_of(file, kind, size))
            take_unreadable(run, file.rel, why);
        else
            take_file(run, file.rel, kind, size);
    }
    void unreadable(const std::string &rel, const std::string &why) { take_unreadable(run, rel, why); }
    void hidden(const WalkedFolder &, std::string_view) {}  // the site's own: render writes nothing there
    bool stopped() const { return pool_stop_signal() != 0; }
};

// --- the run ---

// What the pages depend on besides the sources: this very program and the options.
static void add_to_hash(void *hash, const void *bytes, std::size_t n)
{
    hash_bytes(*static_cast<ContentHash *>(hash), std::string_view(static_cast<const char *>(bytes), n));
}

std::string fingerprint_of(const RenderLayout &layout, const Settings &settings)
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
    hash_page_settings(settings, add_to_hash, &hash);
    // The index names choose which page of a folder is rendered as the folder.
    hash_bytes(hash, std::to_string(settings.index.size()) + ":");
    hash_bytes(hash, settings.index);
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

// The path with every link and "." or ".." resolved: 0, or the errno of
// the name that could not be followed.
int real_path(const std::string &path, std::string &real)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return errno;
    real = resolved.get();
    return 0;
}

}  // namespace

int render_site(const RenderOptions &options)
{
    std::string site;
    struct stat site_status{};
    if (int error = real_path(options.site, site); error != 0 || ::stat(site.c_str(), &site_status) != 0 ||
                                                   !S_ISDIR(site_status.st_mode)) {
        complain("cannot read the site " + shown_name(options.site) + ": " +
                 error_text(error != 0 ? error : ENOTDIR));
        return exit_failed;
    }
    std::string site_path = site == "/" ? "" : site;
    if (report_files_in_the_way(site_path, {.out = {}, .script_prefix = options.script_prefix, .encodings = options.encodings}) > 0)
        return exit_failed;
    // Whether the folders could be made shows in whether the path now leads anywhere.
    (void)make_folders(options.out);
    std::string out;
    struct stat out_status{};
    int error = real_path(options.out, out);
    if (error == 0 && ::stat(out.c_str(), &out_status) != 0)
        error = errno;
    if (error != 0) {
        complain("cannot make " + shown_name(options.out) + ": " + error_text(error));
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
    FolderFd out_folder{.fd = ::open(out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (out_folder.fd < 0) {
        complain("cannot make " + shown_name(options.out) + ": " + error_text(errno));
        return exit_failed;
    }
    Progress progress{.shown = options.progress};
    RenderRun run{.options = options,
                  .site = site_path,
                  .out_device = out_status.st_dev,
                  .out_inode = out_status.st_ino,
                  .out_fd = out_folder.fd,
                  .layout = {.out = out, .script_prefix = options.script_prefix, .encodings = options.encodings},
                  .progress = &progress};
    run.fingerprint = fingerprint_of(run.layout, options.settings);
    // The trees keep a view of the root's name: run.site itself, not a copy.
    set_document_trees(site_trees(), &site_tree_cache(), run.site.empty() ? std::string_view("/") : std::string_view(run.site), "",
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
    SiteWalk walk{.root = run.site, .skip_device = run.out_device, .skip_inode = run.out_inode, .links_to_files = true};
    FolderFd root{.fd = open_walk_root(run.site.empty() ? "/" : run.site)};
    int root_error = errno;
    if (progress.shown && root.fd >= 0) {  // a first walk, for the totals
        CountingVisitor count{.progress = progress, .layout = run.layout};
        walk_folder(walk, {.fd = root.fd, .rel = ""}, count);
    }
    // From here on a stop is passed on to the workers, each of which removes
    // its temporary file, and leaves nothing half-written.
    remove_temporary_on_signals();  // those the pool does not take: its manifest goes too
    start_pool({.signals = {SIGINT, SIGTERM, SIGHUP}, .pass_as = 0});
    run.manifest_ok = open_atomic(run.manifest, manifest_path, new_file_mode());
    write_manifest_text(run, manifest_header(run.fingerprint, run.layout));
    run.jobs.reserve(render_batch_files);
    RunVisitor take{.run = run};
    if (root.fd >= 0)
        walk_folder(walk, {.fd = root.fd, .rel = ""}, take);
    else
        take.unreadable("", "cannot read the folder: " + error_text(root_error));
    finish_batch(run);
    if (pool_stop_signal() != 0) {
        abandon_atomic(run.manifest);
        end_if_stopped();
    }
    for (; run.old.has; next_manifest_entry(run.old))
        remove_stale_outputs(run, run.old.rel, run.old.state, nullptr);
    draw(progress, true);
    if (!run.manifest_ok || commit_atomic(run.manifest) != Written::written) {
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

