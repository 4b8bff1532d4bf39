// One file of the site brought up to date in a worker: hashed, and rendered
// through every gateway or copied unless it is unchanged; and the line on
// which the worker reports it to the coordinator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/confinement.h"
#include "offline/content_hash.h"
#include "offline/layout.h"
#include "offline/manifest.h"
#include "offline/offline.h"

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

// What every job of a run shares.
struct JobSetting {
    const std::string    &site;      // absolute, without a final "/"
    const RenderLayout   &layout;
    const Settings       &settings;  // the site's look, the same for every page
    bool                  force;     // the program or the options changed: nothing is unchanged
};

// The site is the document root: a file is read only as the gateway would
// read it, so a link out of the site is neither hashed nor copied.
DocumentTrees &site_trees();
// The site's tree, kept open for the run.
TreeCache &site_tree_cache();

JobResult do_job(const JobSetting &setting, const RenderJob &job);
// Takes the batch's jobs by number (next, shared by the workers) until none
// is left, reports each on the results pipe, and ends the worker.
[[noreturn]] void work_on_batch(const JobSetting &setting, const std::vector<RenderJob> &jobs,
                                std::atomic<std::size_t> &next, int results);
// Reads a worker's line into results: the job's index, or -1 for a line
// that is none.
std::ptrdiff_t read_result(std::string_view line, std::vector<JobResult> &results);

// Hashes everything that can be read from fd, copying it to copy_to unless
// that is -1: false with error (negative when the copy failed) otherwise.
bool read_source(int fd, ContentHash &hash, int copy_to, int &error);
// The bytes a job writes, for the progress bar.
std::uint64_t job_bytes(const RenderJob &job, const RenderLayout &layout);
