/*
 * Starts a program with a chosen argument list and environment, feeds its standard input while
 * draining what it writes, and reports the collected bytes with the exit status. Everything execve
 * needs is laid out before the fork; the child then rewires its descriptors and limits, while the
 * parent polls the pipes until both outputs end and reaps the child. The shorthands for plain
 * argument lists end in the same function. The scratch folder and the readers below it give tests
 * files to hand to such a run and to look at afterwards.
 */
#include "support/run_command.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

std::string program_path()
{
    return TESSALINE_PROGRAM;
}

std::string cgi_program_path()
{
    return TESSALINE_CGI_PROGRAM;
}

CommandResult run_command(const CommandRun &run)
{
    std::string program = run.program.empty() ? program_path() : run.program;
    std::string name = run.program_name.empty() ? program : run.program_name;
    std::vector<std::string> entries;
    for (const auto &[key, value] : run.env)
        entries.push_back(key + "=" + value);
    // Pointers are taken only once entries is complete, since a later push_back could move the
    // strings and leave them dangling. The same holds for words and argv.
    std::vector<char *> envp;
    for (std::string &entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words{name};
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return {"", "pipe failed", -1};
    // A pseudo-terminal's far end, held open until the program has ended.
    int terminal = -1;
    std::string terminal_name;
    if (run.input_terminal) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 || !ptsname(terminal))
            return {"", "no pseudo-terminal", -1};
        // ptsname answers from static storage, so the name is copied for the child to open.
        terminal_name = ptsname(terminal);
    }
    // A program that exits without reading its input then makes write fail with EPIPE, handled in
    // the loop below, instead of ending the test process.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        if (terminal >= 0) {
            int near_end = open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
            // The terminal takes the place of the pipe's read end, so the dup2 onto descriptor 0
            // below serves both kinds of input.
            dup2(near_end, in[0]);
            close(near_end);
            close(terminal);
        }
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child's copy of in[1] must go too: while it is open, the program's standard input
        // never reaches its end.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (!run.output_file.empty()) {
            // The file replaces the pipe on descriptor 1, so the parent sees the end of output
            // early and result.output stays empty.
            int fd = open(run.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            close(fd);
        }
        if (run.file_size_limit >= 0) {
            // A full disk, as far as the program can tell: writes past the
            // limit fail with EFBIG instead of ending it with SIGXFSZ.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(run.file_size_limit), static_cast<rlim_t>(run.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (run.bound_by_permissions && geteuid() == 0) {
            // Root passes every permission check through these two
            // capabilities; without them a mode of 000 stops it as it stops anyone.
            if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
                static const char reason[] = "run_command: cannot give up root's file capabilities\n";
                (void)!write(2, reason, sizeof reason - 1);
                _exit(126);
            }
        }
        // An ignored signal stays ignored across execve; without this the program would inherit
        // the setting made before the fork.
        signal(SIGPIPE, SIG_DFL);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // While the parent holds a write end, reading the output pipes would never report their end.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    CommandResult result{"", "", -1};
    std::size_t fed = 0;
    int to_child = in[1];
    if (run.input.empty()) {
        close(to_child);
        to_child = -1;
    }
    if (to_child >= 0)
        fcntl(to_child, F_SETFL, O_NONBLOCK);  // a large input must not block while output waits
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    bool out_open = true, err_open = true;
    // Runs until nobody holds the write end of either output pipe, even if part of the input was
    // never taken.
    while (out_open || err_open) {
        // poll skips a negative descriptor and leaves its revents zero, so a closed stream keeps
        // its slot and the indexes stay fixed.
        pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                         {err_open ? err[0] : -1, POLLIN, 0},
                         {to_child, POLLOUT, 0}};
        // The wait starts afresh each round: the limit is 60 seconds without an event, not 60
        // seconds in all.
        if (poll(fds, 3, 60000) <= 0)
            break;  // a command that hangs fails the test instead of hanging it
        char chunk[65536];
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, because a closed pipe may show as POLLHUP without POLLIN;
            // the read of 0 bytes then marks the stream as ended.
            if (!fds[i].revents)
                continue;
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0)
                (i == 0 ? result.output : result.errors).append(chunk, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EAGAIN)
                (i == 0 ? out_open : err_open) = false;
        }
        if (to_child >= 0 && fds[2].revents) {
            ssize_t n = write(to_child, run.input.data() + fed, run.input.size() - fed);
            if (n > 0)
                fed += static_cast<std::size_t>(n);
            // Closing after the last byte gives the program its end of input. An error other than
            // a full pipe gives up on the rest.
            if ((n < 0 && errno != EAGAIN) || fed == run.input.size()) {
                close(to_child);
                to_child = -1;
            }
        }
    }
    if (to_child >= 0)
        close(to_child);
    close(out[0]);
    close(err[0]);
    // A stream is still open here only when poll timed out or failed; without the kill, waitpid
    // could block for good.
    if (out_open || err_open)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (terminal >= 0)
        close(terminal);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CommandRun command_with(std::vector<std::string> args)
{
    CommandRun run;
    run.args = std::move(args);
    return run;
}

CommandResult run_args(std::vector<std::string> args)
{
    return run_command(command_with(std::move(args)));
}

ScratchFolder::ScratchFolder()
{
    char name[] = "/tmp/tessaline-offline-XXXXXX";
    // mkdtemp fills in the X's in place. On failure path stays empty, and the destructor then
    // removes nothing.
    if (mkdtemp(name))
        path = name;
}

ScratchFolder::~ScratchFolder()
{
    if (!path.empty())
        std::filesystem::remove_all(path);
}

// The name may contain folders, as in "a/b.txt", which are created first. The temporary stream
// closes at the end of its statement, so the content is written out before the path is returned.
std::string ScratchFolder::put(const std::string &name, const std::string &content) const
{
    std::string file = path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

// A file that cannot be opened gives an empty text, just as an empty file does.
std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Subfolders are listed by name but not entered. The iterator's order is unspecified, hence the
// sort; it throws when the folder cannot be opened.
std::vector<std::string> folder_names(const std::string &path)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
