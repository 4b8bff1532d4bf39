// Runs the built program (or another) with arguments, as a user or a web server would,
// and collects what it wrote and its exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

struct CommandResult {
    std::string output;  // every byte written to standard output
    std::string errors;  // every byte written to standard error
    int         status;  // exit status, or -1 when the process did not exit
};

struct CommandRun {
    std::vector<std::string>           args;          // after the program's name
    std::string                        program;       // the file run; the built program when empty
    std::map<std::string, std::string> env;           // the whole environment
    std::string                        input;         // standard input
    std::string                        program_name;  // argv[0]; the program's path when empty
    std::string                        output_file;   // standard output goes here when set
    long                               file_size_limit = -1;  // RLIMIT_FSIZE in bytes, or none
    bool                               input_terminal = false;  // standard input is a terminal, not input
    bool                               bound_by_permissions = false;  // even as root, file modes deny it
};

// The built command (build tree's `tessaline`).
std::string program_path();
// The built CGI program, which the gateway names link to.
std::string cgi_program_path();
CommandResult run_command(const CommandRun &run);
// A run with these arguments and nothing else set.
CommandRun command_with(std::vector<std::string> args);
CommandResult run_args(std::vector<std::string> args);

// A fresh folder under /tmp, removed by the destructor.
struct ScratchFolder {
    std::string path;
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    std::string put(const std::string &name, const std::string &content) const;
};

std::string read_file(const std::string &path);
// The names in a folder, sorted.
std::vector<std::string> folder_names(const std::string &path);
