// Confinement: when the web server names a document root, the gateway reads
// documents only from inside it and the further trees the site allows: a
// symlink, an alias or a folder the server itself refuses cannot lead it
// anywhere else. A path that is refused is treated exactly as a missing one,
// so that no answer tells a prober what exists outside. Trees are absolute
// paths; their real paths (symlinks resolved, as realpath gives them) bound
// what is read.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

inline constexpr std::size_t max_document_trees  = 16;    // the root and at most 15 further trees
inline constexpr std::size_t max_tree_path_bytes = 4096;  // a tree's real path, its zero included

struct DocumentTree {
    std::string_view given;  // the tree as the setting names it
    std::string      real;   // its real path
};

struct DocumentTrees {
    bool                                        confined;        // off: every path is read as named
    bool                                        allow_dotfiles;  // "." segments below a tree may be read
    std::size_t                                 count;           // trees that resolved to a folder
    std::array<DocumentTree, max_document_trees> trees;
};

// A front end that serves request after request resolves the same trees
// again and again. A tree whose given path and whose real path still both
// lead to the folder they led to keeps that real path, so that a request
// costs two stats instead of a walk of every segment, and its folder stays
// open, so that a document below it is opened without resolving its path;
// any change resolves it afresh. The front end owns its cache; the folders
// close with it.
struct CachedTree {
    std::string given;   // the tree as named; empty: the slot is empty
    std::string real;    // its real path
    dev_t       device;  // the folder both lead to
    ino_t       inode;
    int         folder = -1;  // that folder, open to be searched; -1 none
};

struct TreeCache {
    std::array<CachedTree, max_document_trees> slots{};
    std::size_t                                next = 0;  // the slot a new name takes, in turn

    TreeCache() = default;
    TreeCache(const TreeCache &) = delete;
    TreeCache &operator=(const TreeCache &) = delete;
    ~TreeCache();
};

// Confinement on for a non-empty document_root: it and each colon-separated
// further tree are resolved (through the cache, when there is one); one that
// is relative, does not resolve to a folder or comes after max_document_trees
// is left out (with none left, nothing is read at all).
void set_document_trees(DocumentTrees &trees, TreeCache *cache, std::string_view document_root,
                        std::string_view further_roots, bool allow_dotfiles);
// True when real_path (absolute, symlinks already resolved) is a tree or lies
// below one, and no segment below the tree begins with "." unless allowed.
// Only the text is looked at.
bool inside_document_trees(const DocumentTrees &trees, std::string_view real_path);
// True when a segment of the path ("/"-separated) begins with ".".
bool has_dot_segment(std::string_view path);
// True when path may be read under the trees: its real path lies inside them
// and, where it is named below a tree, its named segments hold no "." one
// either (a link called ".git" is as hidden as the folder). Always true when
// not confined; false for a path that does not resolve.
bool document_allowed(const DocumentTrees &trees, const char *path);
// Opens path to read (not blocking, closed on exec) when document_allowed
// holds, in such a way that the file opened is the file checked even if a
// folder on the way is swapped for a link meanwhile: the real path is opened
// below its tree's folder without following any link. The descriptor, or -1.
int open_confined(const DocumentTrees &trees, const TreeCache *cache, const char *path);
// Opens the relative path below the folder dir_fd by walking it one segment
// at a time, no segment a link and none "..": the descriptor, or -1.
// open_confined walks where the kernel cannot open beneath a folder itself.
int open_by_walk(int dir_fd, std::string_view relative, int flags);
