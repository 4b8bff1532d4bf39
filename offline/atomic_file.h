// A file written under a temporary name in its own folder and renamed over
// its final name only once every byte is written: a reader sees the old file
// or the new one, never a part, and a failure or an interruption leaves the
// old one. Every file the offline commands write is written this way, by
// name beneath a folder's descriptor, so that no link on the way is taken
// after the folder was opened.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// Temporary files are named this and random letters, and no other file is:
// so a later run knows the ones that a run killed outright left behind.
inline constexpr std::string_view temporary_prefix = ".tessaline-temp.";
inline constexpr std::size_t temporary_letters = 8;
inline constexpr std::size_t temporary_name_bytes = temporary_prefix.size() + temporary_letters;
// A process has at most this many temporary files at once (a page and
// render's manifest); one more is refused with EMFILE.
inline constexpr std::size_t max_open_temporaries = 4;

// What a new file is made as.
struct NewFile {
    int                folder;                // the folder it is written in, open until the file is done
    std::string_view   name;                  // its name there
    mode_t             mode;                  // its permission bits
    const struct stat *owner = nullptr;       // the owner and group it keeps, as far as the user may give them
    int                attributes_from = -1;  // a descriptor whose extended attributes (ACLs too) it takes
    const struct stat *replaces = nullptr;    // the file the name must still be when it is replaced
    bool               durable = false;       // its bytes reach the disk before the rename
};

struct AtomicFile {
    int                                        folder = -1;  // the folder's descriptor
    bool                                       owns_folder = false;  // opened for it, by its path
    std::string                                name;         // the final name
    std::array<char, temporary_name_bytes + 1> temp{};       // the temporary name; empty when none is open
    int                                        fd = -1;      // open on temp
    int                                        error = 0;
    std::size_t                                slot = max_open_temporaries;  // its entry in the signal handler's list
    bool                                       durable = false;
    bool                                       check_replaced = false;  // the name must still be replaced_*
    dev_t                                      replaced_device = 0;
    ino_t                                      replaced_inode = 0;

    AtomicFile() = default;
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    ~AtomicFile();
};

// How writing a file ended.
enum class Written : std::uint8_t {
    written,      // in place under its name
    left,         // the fill wanted no file: the name is as it was
    fill_failed,  // the fill failed, and says why itself
    failed,       // making, writing or renaming it failed (errno in error)
    changed,      // the name is no longer the file it was to replace
};

// What a fill of a temporary file gives back.
enum class Filled : std::uint8_t { done, leave, failed };

// Creates the temporary file for target: false (with file.error) when it
// cannot be made. Its owner, extended attributes and mode are set first.
bool open_atomic(AtomicFile &file, const NewFile &target);
// The same for a path: the file's folder is opened by its path.
bool open_atomic(AtomicFile &file, const std::string &path, mode_t mode);
// Closes the temporary file and renames it over the final name: written,
// failed or changed; the temporary file is gone in every case.
Written commit_atomic(AtomicFile &file);
// Closes and removes the temporary file.
void abandon_atomic(AtomicFile &file);

// Makes target whole or not at all: fill(fd) writes the temporary file and
// says whether it is to be kept.
template <typename Fill>
Written write_file(const NewFile &target, Fill &&fill, int &error)
{
    AtomicFile file;
    if (!open_atomic(file, target)) {
        error = file.error;
        return Written::failed;
    }
    switch (fill(file.fd)) {
    case Filled::leave: abandon_atomic(file); return Written::left;
    case Filled::failed: abandon_atomic(file); return Written::fill_failed;
    case Filled::done: break;
    }
    Written written = commit_atomic(file);
    error = file.error;
    return written;
}

// From now on SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE and SIGXFSZ remove
// the temporary files this process has open, then end it as the signal
// would; a signal that was ignored when the program began stays ignored.
void remove_temporary_on_signals();

// True for a name that only a temporary file has.
bool is_temporary_name(std::string_view name);
// Removes the temporary file of that name in the folder when it is one a run
// left that is over: a regular file with one name, the user's own (any, for
// root), that no running process holds locked. True when it was removed.
bool remove_left_temporary(int folder, std::string_view name);

// The permission bits a new file gets here: 0666 less the umask.
mode_t new_file_mode();

// Makes the folder and every missing one above it, as mkdir -p does: 0, or
// the errno of the step that failed (ENOTDIR when the path or a folder on
// the way is some other file, EINVAL for an empty path).
int make_folders(const std::string &path);

// Opens the folder rel below the folder top, segment by segment, through no
// link; with make, each missing one is made. The descriptor (O_PATH: for
// naming files in it, which needs no right to read it), or -1 (errno).
int open_folder_below(int top, std::string_view rel, bool make);

// The folders last opened for writing, kept for the next files in them: a
// document's pages go into one folder per gateway, page after page.
inline constexpr std::size_t cached_folders = 16;

struct FolderCache {
    struct Slot {
        std::string path;
        int         fd = -1;
    };
    std::array<Slot, cached_folders> slots{};
    std::size_t                      next = 0;  // the slot given up next

    FolderCache() = default;
    FolderCache(const FolderCache &) = delete;
    FolderCache &operator=(const FolderCache &) = delete;
    ~FolderCache();
};

// The descriptor of the folder, made first where missing: -1 with errno
// when it cannot be made or opened. It stays the cache's.
int cached_folder(FolderCache &cache, const std::string &folder);
