#include "offline/site_walk.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>

int open_walk_root(const std::string &path)
{
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool list_folder(int folder, std::vector<ListedName> &names, std::vector<std::string> &hidden)
{
    // The folder's own descriptor stays the walk's: the listing reads a copy
    // (a folder may be read and not searched, so "." would not do).
    int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR *dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        int error = errno;
        if (copy >= 0)
            ::close(copy);
        errno = error;
        return false;
    }
    ::rewinddir(dir);  // the copy shares the folder's offset, which an earlier listing moved
    errno = 0;
    while (dirent *entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (name[0] == '.')
            hidden.emplace_back(name);
        else
            names.push_back({.name = std::string(name), .error = 0, .status = {}});
    }
    int error = errno;  // a part of its names is no answer for the rest
    ::closedir(dir);
    if (error != 0) {
        errno = error;
        return false;
    }
    std::sort(names.begin(), names.end(), [](const ListedName &a, const ListedName &b) { return a.name < b.name; });
    for (ListedName &listed : names) {
        struct stat status;
        if (::fstatat(folder, listed.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            listed.error = errno;
        else
            listed.status = listed_status(status);
    }
    return true;
}

int open_listed_folder(int folder, const ListedName &listed)
{
    int fd = ::openat(folder, listed.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT)
            errno = ESTALE;  // a link, a file or nothing where the folder was
        return -1;
    }
    struct stat now;
    if (::fstat(fd, &now) != 0 || now.st_dev != listed.status.device || now.st_ino != listed.status.inode) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

bool path_too_long(const SiteWalk &walk, std::string_view rel)
{
    return walk.root.size() + 1 + rel.size() > max_walk_path_bytes;
}
