// A batch of render's jobs shared out among worker processes of the process
// pool, which take the next job as they finish one; their reports are
// collected as they come, and the progress bar moves with them.
#pragma once

#include <cstddef>
#include <vector>

#include "offline/progress.h"
#include "offline/render_job.h"

// Does the batch's jobs, all but the kept ones, in at most `workers`
// processes, and waits until every worker has ended; results[i] is then
// what jobs[i] came to (not reported: its worker ended first). A stop
// received meanwhile has been passed on to the workers. False, with nothing
// done, when every job is kept or no worker could be started.
bool run_batch(const JobSetting &setting, const std::vector<RenderJob> &jobs, std::vector<JobResult> &results,
               std::size_t workers, Progress &progress);
