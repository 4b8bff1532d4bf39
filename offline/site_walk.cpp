#include "offline/site_walk.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

bool list_folder(const SiteWalk &walk, const std::string &folder_rel, std::vector<std::string> &names)
{
    std::string folder = std::string(walk.site) + "/" + folder_rel;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    errno = 0;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    int error = errno;  // a part of its names is no answer for the rest
    ::closedir(dir);
    errno = error;
    std::sort(names.begin(), names.end());
    return error == 0;
}

WalkedName look_at(const SiteWalk &walk, const std::string &rel, std::string_view name)
{
    std::string path = std::string(walk.site) + "/" + rel;
    struct stat link{}, target{};
    if (::lstat(path.c_str(), &link) != 0)
        return {.what = errno == ENOENT ? WalkedKind::gone : WalkedKind::unreadable, .error = errno, .kind = {}, .size = 0};
    bool resolved = ::stat(path.c_str(), &target) == 0;
    if (resolved && S_ISDIR(target.st_mode)) {
        bool is_out = target.st_dev == walk.out_device && target.st_ino == walk.out_inode;
        return {.what = S_ISLNK(link.st_mode) || is_out ? WalkedKind::passed : WalkedKind::folder,
                .error = 0, .kind = {}, .size = 0};
    }
    if (!walkable_path(rel))
        return {.what = WalkedKind::left_out, .error = 0, .kind = {}, .size = 0};
    SiteFileKind kind = is_document(name) ? SiteFileKind::document : SiteFileKind::copy;
    return {.what = WalkedKind::file,
            .error = 0,
            .kind = kind,
            .size = resolved && S_ISREG(target.st_mode) ? static_cast<std::uint64_t>(target.st_size) : 0};
}
