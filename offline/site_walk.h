// The walk of a site: every file, folder by folder with the names in byte
// order (path_before's order), so that a run can read the last run's
// manifest alongside it. Hidden names, OUT and links to folders are left out.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "offline/layout.h"

struct SiteWalk {
    std::string_view site;        // absolute, without a final "/" ("" for the root)
    dev_t            out_device;  // OUT, left out when it lies in the site
    ino_t            out_inode;
};

// What one name of a folder is, for the walk.
enum class WalkedKind {
    gone,        // removed meanwhile
    unreadable,  // it cannot be looked at (error kept)
    folder,      // a folder to walk
    passed,      // OUT, or a link to a folder
    left_out,    // a name the manifest cannot hold
    file,        // a file: kind and size kept
};

struct WalkedName {
    WalkedKind    what;
    int           error;  // for unreadable
    SiteFileKind  kind;   // for a file
    std::uint64_t size;   // for a regular file, for the progress bar
};

// The names of a folder of the site, hidden ones left out, sorted: false
// (with errno) when it cannot be read whole.
bool list_folder(const SiteWalk &walk, const std::string &folder_rel, std::vector<std::string> &names);
WalkedName look_at(const SiteWalk &walk, const std::string &rel, std::string_view name);

// Calls visitor.file(rel, kind, size) for every file below folder_rel in
// walk order, and visitor.unreadable(rel, why) in its place for a folder or
// name that cannot be read; stops when visitor.stopped().
template <typename Visitor>
void walk_folder(const SiteWalk &walk, const std::string &folder_rel, Visitor &visitor)
{
    std::vector<std::string> names;
    if (!list_folder(walk, folder_rel, names)) {
        visitor.unreadable(folder_rel, std::string("cannot read the folder: ") + std::strerror(errno));
        return;
    }
    for (const std::string &name : names) {
        if (visitor.stopped())
            return;
        std::string rel = folder_rel.empty() ? name : folder_rel + "/" + name;
        WalkedName found = look_at(walk, rel, name);
        switch (found.what) {
        case WalkedKind::gone:
        case WalkedKind::passed: break;
        case WalkedKind::unreadable:
            visitor.unreadable(rel, std::string("cannot read: ") + std::strerror(found.error));
            break;
        case WalkedKind::left_out: visitor.unreadable(rel, "name left out (a line feed or too long)"); break;
        case WalkedKind::folder: walk_folder(walk, rel, visitor); break;
        case WalkedKind::file: visitor.file(rel, found.kind, found.size); break;
        }
    }
}
