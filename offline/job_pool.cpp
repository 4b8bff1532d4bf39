/*
 * Runs a batch of render jobs in worker processes and gathers their results in the parent. The
 * workers share one atomic counter of the next job and one pipe, on which they send results as
 * lines of text. The parent reads that pipe until its end, filling the results and moving the
 * progress bar, and then waits for the workers.
 */
#include "offline/job_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "io/descriptor.h"
#include "offline/atomic_file.h"
#include "process_pool/process_pool.h"

namespace {

// Reads the workers' results as they come, reports failures and moves the bar.
void read_results(const JobSetting &setting, const std::vector<RenderJob> &jobs, std::vector<JobResult> &results,
                  int from, Progress &progress)
{
    std::string pending;
    std::array<char, 65536> block;
    for (;;) {
        std::ptrdiff_t n = read_some(from, block.data(), block.size());
        // Zero is the end of the pipe, which comes once no process holds its write end; a read
        // error also ends the loop.
        if (n <= 0)
            break;
        pending.append(block.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
            std::ptrdiff_t index = read_result({pending.data() + start, lf - start}, results);
            if (index < 0)
                continue;
            const RenderJob &job = jobs[static_cast<std::size_t>(index)];
            const JobResult &result = results[static_cast<std::size_t>(index)];
            if (result.outcome == JobOutcome::failed) {
                clear_bar(progress);
                complain(shown_name(job.rel) + ": " + result.message);
            }
            ++progress.files_done;
            progress.bytes_done += job_bytes(job, setting.layout);
            draw(progress, false);
        }
        // A read can end inside a line: after "ab\ncd" the "cd" stays here until its newline
        // comes.
        pending.erase(0, start);
    }
}

}  // namespace

bool run_batch(const JobSetting &setting, const std::vector<RenderJob> &jobs, std::vector<JobResult> &results,
               std::size_t workers, Progress &progress)
{
    // One entry a job, so that an index into jobs is also valid in results.
    results.assign(jobs.size(), JobResult{});
    if (std::all_of(jobs.begin(), jobs.end(), [](const RenderJob &job) { return job.keep; }))
        return false;
    // The next job's number, shared by the workers.
    void *shared = ::mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int pipe_ends[2];
    if (shared == MAP_FAILED || ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        complain(std::string("cannot start the workers: ") + std::strerror(errno));
        if (shared != MAP_FAILED)
            ::munmap(shared, sizeof(std::atomic<std::size_t>));
        return false;
    }
    auto *next = new (shared) std::atomic<std::size_t>(0);
    // jobs is not empty here, as all_of is true for an empty list, so the upper bound is at least
    // 1. With 3 jobs, 8 workers become 3, and 0 become 1.
    std::size_t count = std::clamp<std::size_t>(workers, 1, std::min(jobs.size(), max_pool_workers));
    start_workers(count, [&] {
        remove_temporary_on_signals();
        ::close(pipe_ends[0]);
        work_on_batch(setting, jobs, *next, pipe_ends[1]);
    });
    // Saved before close, which may change errno.
    int error = errno;
    ::close(pipe_ends[1]);
    bool started = false;
    for (std::size_t slot = 0; slot < count; ++slot)
        started = started || pool_slot(slot).pid != 0;
    if (!started && pool_stop_signal() == 0)
        complain(std::string("cannot start the workers: ") + std::strerror(error));
    // Read before waiting: workers facing a full pipe would block and never exit.
    read_results(setting, jobs, results, pipe_ends[0], progress);
    ::close(pipe_ends[0]);
    wait_for_all_workers(-1);
    ::munmap(shared, sizeof(std::atomic<std::size_t>));
    // True even when jobs failed: their outcomes are in results.
    return true;
}
