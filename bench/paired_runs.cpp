// Times two programs in pairs, one right after the other, each started as a
// web server starts a CGI program (its environment inherited, its output to
// /dev/null), the order turned round at every pair so that neither always
// runs on the other's warm caches. A drift of the machine's load then moves
// both runs of a pair alike, and the median of the pairs' ratios shows what
// the program's own change does. Each run is timed twice: by the wall clock,
// and by the processor time the kernel charged to it (user and system, from
// wait4), which a busy machine's waiting for a processor does not enter. Not
// part of Tessaline; scripts/bench runs it.
//
//   paired_runs RUNS WARMUP BEFORE AFTER
//
// Prints two lines, "cpu" and then "wall", each with the median of AFTER /
// BEFORE over the pairs, its lower and upper quartiles, and the median time
// of each in microseconds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct RunTime {
    double wall;  // microseconds; negative when the run failed
    double cpu;
};

double microseconds(const timeval &t) { return t.tv_sec * 1e6 + t.tv_usec; }

RunTime run_once(const char *program, const posix_spawn_file_actions_t &to_null)
{
    char *argv[] = {const_cast<char *>(program), nullptr};
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child;
    if (posix_spawn(&child, program, &to_null, nullptr, argv, environ) != 0)
        return {-1, -1};
    int status;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {-1, -1};
    clock_gettime(CLOCK_MONOTONIC, &end);
    return {(end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3,
            microseconds(usage.ru_utime) + microseconds(usage.ru_stime)};
}

double quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * (values.size() - 1) + 0.5)];
}

struct Series {
    std::vector<double> ratios, before, after;
    void add(double b, double a)
    {
        ratios.push_back(a / b);
        before.push_back(b);
        after.push_back(a);
    }
    void print(const char *name) const
    {
        std::printf("%s %.4f %.4f %.4f %.1f %.1f\n", name, quantile(ratios, 0.5), quantile(ratios, 0.25),
                    quantile(ratios, 0.75), quantile(before, 0.5), quantile(after, 0.5));
    }
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5 || std::atoi(argv[1]) < 1 || std::atoi(argv[2]) < 0) {
        std::fputs("usage: paired_runs RUNS WARMUP BEFORE AFTER\n", stderr);
        return 2;
    }
    const int runs = std::atoi(argv[1]), warmup = std::atoi(argv[2]);
    const char *before = argv[3], *after = argv[4];
    posix_spawn_file_actions_t to_null;
    posix_spawn_file_actions_init(&to_null);
    posix_spawn_file_actions_addopen(&to_null, 1, "/dev/null", O_WRONLY, 0);

    Series cpu, wall;
    for (int i = -warmup; i < runs; ++i) {
        RunTime b, a;
        if (i % 2 == 0) {
            b = run_once(before, to_null);
            a = run_once(after, to_null);
        } else {
            a = run_once(after, to_null);
            b = run_once(before, to_null);
        }
        if (a.wall < 0 || b.wall < 0) {
            std::fprintf(stderr, "paired_runs: %s failed\n", a.wall < 0 ? after : before);
            return 1;
        }
        if (i < 0)
            continue;
        // A run too short for the kernel to have charged it anything tells nothing.
        if (b.cpu > 0 && a.cpu > 0)
            cpu.add(b.cpu, a.cpu);
        wall.add(b.wall, a.wall);
    }
    if (cpu.ratios.empty()) {
        std::fputs("paired_runs: no run was charged any processor time\n", stderr);
        return 1;
    }
    cpu.print("cpu");
    wall.print("wall");
    return 0;
}
