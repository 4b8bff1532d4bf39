// The walk of a tree of files, for convert and render alike: folder by folder
// with the names in byte order (path_before's order), so that render can read
// the last run's manifest alongside it. Each folder is opened beneath the one
// above it, through no link, and must be the folder its listing found; each
// folder's names are all looked at (without following a link) before any of
// them is taken, so that what the walk gives is what it listed. Names
// beginning with "." and a folder to leave out (OUT) are not walked.
#pragma once

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// A name whose path from the root (the root's own name, "/" and the names
// below it) would be longer than this is a failure of its own: messages
// must be able to name it, and render reads it by its path.
inline constexpr std::size_t max_walk_path_bytes = PATH_MAX - 1;

struct SiteWalk {
    std::string_view root;            // the root's path, as messages name it ("" for "/")
    dev_t            skip_device;     // a folder left out (OUT, when it lies in the tree)
    ino_t            skip_inode;
    bool             links_to_files;  // a link to a file is taken as that file (else links are passed)
};

// What the walk keeps of a name's status: what it is, which file, its size.
struct ListedStatus {
    mode_t mode;
    dev_t  device;
    ino_t  inode;
    off_t  size;
};

inline ListedStatus listed_status(const struct stat &status)
{
    return {.mode = status.st_mode, .device = status.st_dev, .inode = status.st_ino, .size = status.st_size};
}

// One name of a folder, as its listing found it.
struct ListedName {
    std::string  name;
    int          error;   // fstatat's errno, or 0
    ListedStatus status;  // without following a link
};

// A file the walk gives: its folder open, its name and its path below the root.
struct WalkedFile {
    int                folder;  // the folder's descriptor
    std::string_view   name;
    const std::string &rel;
    const ListedStatus &status;  // as listed; for a link taken as its file, that file's
    bool               link;    // reached through a link (links_to_files)
};

// A folder of the walk, open.
struct WalkedFolder {
    int         fd;   // O_RDONLY | O_DIRECTORY, opened through no link
    std::string rel;  // "" for the root
};

// Opens the walk's root (a link given as the root is followed): -1 with errno.
int open_walk_root(const std::string &path);
// Every name of the folder, sorted, each looked at without following a link;
// names beginning with "." go to hidden instead. False (errno) when the
// folder cannot be read whole.
bool list_folder(int folder, std::vector<ListedName> &names, std::vector<std::string> &hidden);
// Opens the listed folder name in folder: -1, with errno, or ESTALE when
// what is there now is not the folder that was listed.
int open_listed_folder(int folder, const ListedName &listed);
// True when the path of rel from the walk's root is too long to name.
bool path_too_long(const SiteWalk &walk, std::string_view rel);

// The why of a name that was listed as one thing and is another now.
inline constexpr std::string_view changed_under_the_walk = "it changed while the folder was walked";

// Calls visitor.file(WalkedFile) for every file below folder in walk order,
// visitor.unreadable(rel, why) in its place for a folder or name that cannot
// be read, and visitor.hidden(folder, name) for each name beginning with
// "."; stops when visitor.stopped().
template <typename Visitor>
void walk_folder(const SiteWalk &walk, const WalkedFolder &folder, Visitor &visitor)
{
    std::vector<ListedName> names;
    std::vector<std::string> hidden;
    if (!list_folder(folder.fd, names, hidden)) {
        visitor.unreadable(folder.rel, std::string("cannot read the folder: ") + std::strerror(errno));
        return;
    }
    for (const std::string &name : hidden)
        visitor.hidden(folder, name);
    for (const ListedName &listed : names) {
        if (visitor.stopped())
            return;
        std::string rel = folder.rel.empty() ? listed.name : folder.rel + "/" + listed.name;
        if (listed.error == ENOENT)
            continue;  // removed meanwhile
        if (listed.error != 0 || path_too_long(walk, rel)) {
            visitor.unreadable(rel, std::string("cannot read: ") +
                                        std::strerror(listed.error != 0 ? listed.error : ENAMETOOLONG));
            continue;
        }
        const ListedStatus &status = listed.status;
        if (S_ISDIR(status.mode)) {
            if (status.device == walk.skip_device && status.inode == walk.skip_inode)
                continue;
            WalkedFolder inner{.fd = open_listed_folder(folder.fd, listed), .rel = rel};
            if (inner.fd < 0) {
                visitor.unreadable(rel, errno == ESTALE ? std::string(changed_under_the_walk)
                                                        : std::string("cannot read the folder: ") + std::strerror(errno));
                continue;
            }
            walk_folder(walk, inner, visitor);
            ::close(inner.fd);
        } else if (S_ISLNK(status.mode)) {
            struct stat target{};
            bool resolved = walk.links_to_files && ::fstatat(folder.fd, listed.name.c_str(), &target, 0) == 0;
            if (!walk.links_to_files || (resolved && S_ISDIR(target.st_mode)))
                continue;  // links to folders are never followed
            ListedStatus followed = resolved ? listed_status(target) : status;
            visitor.file(WalkedFile{.folder = folder.fd, .name = listed.name, .rel = rel, .status = followed,
                                    .link = true});
        } else {
            visitor.file(WalkedFile{.folder = folder.fd, .name = listed.name, .rel = rel, .status = status,
                                    .link = false});
        }
    }
}
