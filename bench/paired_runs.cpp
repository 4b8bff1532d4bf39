// Times two programs in pairs, one right after the other, each started as a
// web server starts a CGI program (its environment inherited, its output to
// /dev/null), the order turned round at every pair so that neither always
// runs on the other's warm caches. A drift of the machine's load then moves
// both runs of a pair alike, and the median of the pairs' ratios shows what
// the program's own change does. Each run is timed twice: by the wall clock,
// and by the processor time the kernel charged to it (user and system, from
// wait4), which a busy machine's waiting for a processor does not enter.
// BEFORE and AFTER are each a program and its arguments, split at spaces
// ("cat /srv/doc.html"), after any NAME=VALUE words, which are added to that
// side's environment as env(1) would add them, without starting env
// ("TESSALINE_KEEP_LINKS=1 to88592.exe"). With --pipe their output goes into a pipe that this
// program reads to the end, 64 KiB at a time, as a web server reads a CGI
// program's answer, instead of to /dev/null. Not part of Tessaline;
// scripts/bench runs it.
//
//   paired_runs [--pipe] RUNS WARMUP BEFORE AFTER
//
// Prints three lines, "cpu", "wall" and "faults", each with the median of
// AFTER / BEFORE over the pairs, its lower and upper quartiles, and the
// median of each: times in microseconds, and the page faults each run took
// (its minor and major faults, from wait4), which the load does not move.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct RunTime {
    double wall;  // microseconds; negative when the run failed
    double cpu;
    double faults;  // page faults
};

double microseconds(const timeval &t) { return t.tv_sec * 1e6 + t.tv_usec; }

// A command line split at spaces, ready for posix_spawn: the NAME=VALUE
// words before the program, then the program and its arguments.
struct Command {
    std::vector<std::string> settings, words;
    std::vector<char *>      argv, envp;

    explicit Command(const char *line)
    {
        std::string all(line);
        for (std::size_t at = 0; at < all.size();) {
            std::size_t end = all.find(' ', at);
            if (end == std::string::npos)
                end = all.size();
            if (end > at) {
                std::string word = all.substr(at, end - at);
                bool setting = words.empty() && word.find('=') != std::string::npos && word.front() != '=';
                (setting ? settings : words).push_back(word);
            }
            at = end + 1;
        }
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        // The inherited environment, less the variables the settings give anew.
        for (char **e = environ; *e; ++e) {
            std::string_view inherited(*e);
            bool replaced = false;
            for (const std::string &setting : settings)
                replaced = replaced || inherited.substr(0, inherited.find('=') + 1) ==
                                           std::string_view(setting).substr(0, setting.find('=') + 1);
            if (!replaced)
                envp.push_back(*e);
        }
        for (std::string &setting : settings)
            envp.push_back(setting.data());
        envp.push_back(nullptr);
    }
};

RunTime run_once(const Command &command, bool to_pipe)
{
    int ends[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (to_pipe) {
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {-1, -1, -1};
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child;
    int spawned = posix_spawn(&child, command.argv[0], &actions, nullptr, command.argv.data(), command.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (to_pipe) {
        ::close(ends[1]);
        static char sink[64 * 1024];
        while (spawned == 0 && ::read(ends[0], sink, sizeof sink) > 0) {
        }
        ::close(ends[0]);
    }
    if (spawned != 0)
        return {-1, -1, -1};
    int status;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {-1, -1, -1};
    clock_gettime(CLOCK_MONOTONIC, &end);
    return {(end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3,
            microseconds(usage.ru_utime) + microseconds(usage.ru_stime),
            static_cast<double>(usage.ru_minflt + usage.ru_majflt)};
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
    bool to_pipe = argc > 1 && std::strcmp(argv[1], "--pipe") == 0;
    if (to_pipe) {
        --argc;
        ++argv;
    }
    if (argc != 5 || std::atoi(argv[1]) < 1 || std::atoi(argv[2]) < 0) {
        std::fputs("usage: paired_runs [--pipe] RUNS WARMUP BEFORE AFTER\n", stderr);
        return 2;
    }
    const int runs = std::atoi(argv[1]), warmup = std::atoi(argv[2]);
    const Command before(argv[3]), after(argv[4]);
    if (before.words.empty() || after.words.empty()) {
        std::fputs("paired_runs: an empty command\n", stderr);
        return 2;
    }

    Series cpu, wall, faults;
    for (int i = -warmup; i < runs; ++i) {
        RunTime b, a;
        if (i % 2 == 0) {
            b = run_once(before, to_pipe);
            a = run_once(after, to_pipe);
        } else {
            a = run_once(after, to_pipe);
            b = run_once(before, to_pipe);
        }
        if (a.wall < 0 || b.wall < 0) {
            std::fprintf(stderr, "paired_runs: %s failed\n", a.wall < 0 ? argv[4] : argv[3]);
            return 1;
        }
        if (i < 0)
            continue;
        // A run too short for the kernel to have charged it anything tells nothing.
        if (b.cpu > 0 && a.cpu > 0)
            cpu.add(b.cpu, a.cpu);
        wall.add(b.wall, a.wall);
        faults.add(b.faults, a.faults);
    }
    if (cpu.ratios.empty()) {
        std::fputs("paired_runs: no run was charged any processor time\n", stderr);
        return 1;
    }
    cpu.print("cpu");
    wall.print("wall");
    faults.print("faults");
    return 0;
}
