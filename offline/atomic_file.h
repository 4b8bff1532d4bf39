// A file written under a temporary name beside its final one and renamed
// over it only once every byte is written: a reader sees the old file or the
// new one, never a part, and a failure or an interruption leaves the old one.
#pragma once

#include <string>
#include <sys/types.h>

struct AtomicFile {
    std::string path;     // the final name
    std::string temp;     // the temporary name; empty when none is open
    int         fd = -1;  // open on temp
    int         error = 0;

    AtomicFile() = default;
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    ~AtomicFile();
};

// Creates the temporary file for path, with the given permission bits:
// false (with errno) when it cannot be made.
bool open_atomic(AtomicFile &file, const std::string &path, mode_t mode);
// Closes the temporary file and renames it over path; with durable, its
// bytes reach the disk first. False (with errno) when any of it failed; the
// temporary file is then gone and path untouched.
bool commit_atomic(AtomicFile &file, bool durable);
// Closes and removes the temporary file.
void abandon_atomic(AtomicFile &file);

// Removes the temporary file open at the moment when the process is ended by
// SIGINT, SIGTERM or SIGHUP, then ends as the signal would.
void remove_temporary_on_signals();

// The permission bits a new file gets here: 0666 less the umask.
mode_t new_file_mode();

// Makes the folder and every missing one above it, as mkdir -p does: 0, or
// the errno of the step that failed (ENOTDIR when the path or a folder on
// the way is some other file, EINVAL for an empty path).
int make_folders(const std::string &path);
