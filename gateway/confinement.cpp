#include "gateway/confinement.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "text/text.h"

static_assert(max_tree_path_bytes >= PATH_MAX, "realpath writes up to PATH_MAX bytes");

// Folders on the way are opened only to be searched: no read permission needed.
#ifdef O_PATH
inline constexpr int search_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
inline constexpr int search_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Where a path lies with respect to the trees.
enum class Placement {
    outside,  // below no tree
    hidden,   // below trees only through a segment beginning with "."
    inside,   // below a tree, nothing hidden on the way (or hidden ones allowed)
};

bool has_dot_segment(std::string_view path)
{
    std::string_view segment;
    while (take_token(path, segment, '/')) {
        if (!segment.empty() && segment[0] == '.')
            return true;
    }
    return false;
}

// Whether the absolute path is the tree or lies below it; rest is then the
// part below it, beginning with "/" unless empty.
static bool below_tree(std::string_view tree, std::string_view path, std::string_view &rest)
{
    while (!tree.empty() && tree.back() == '/')
        tree.remove_suffix(1);  // "/srv/www/" and "/" name the folder as "/srv/www" and "" do
    if (path.empty() || path[0] != '/' || !path.starts_with(tree))
        return false;
    rest = path.substr(tree.size());
    return rest.empty() || rest[0] == '/';  // "/srv/www2" is not below "/srv/www"
}

static std::string_view real_of(const DocumentTree &tree)
{
    return tree.real;
}

// The first tree the path lies inside, by its real path (by_real) or by its
// name as given; nullptr when there is none. placement says why.
static const DocumentTree *tree_holding(const DocumentTrees &trees, std::string_view path, bool by_real,
                                        Placement &placement, std::string_view &rest)
{
    placement = Placement::outside;
    for (std::size_t i = 0; i < trees.count; ++i) {
        const DocumentTree &tree = trees.trees[i];
        if (!below_tree(by_real ? real_of(tree) : tree.given, path, rest))
            continue;
        if (trees.allow_dotfiles || !has_dot_segment(rest)) {
            placement = Placement::inside;
            return &tree;
        }
        placement = Placement::hidden;
    }
    return nullptr;
}

TreeCache::~TreeCache()
{
    for (CachedTree &slot : slots) {
        if (slot.folder >= 0)
            ::close(slot.folder);
    }
}

static bool same_folder(const struct stat &a, const struct stat &b)
{
    return S_ISDIR(a.st_mode) && S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The slot of the tree named given, or nullptr: each name has at most one.
static CachedTree *find_cached(TreeCache *cache, std::string_view given)
{
    if (!cache)
        return nullptr;
    for (CachedTree &slot : cache->slots) {
        if (!slot.given.empty() && slot.given == given)
            return &slot;
    }
    return nullptr;
}

static const CachedTree *find_cached(const TreeCache *cache, std::string_view given)
{
    return find_cached(const_cast<TreeCache *>(cache), given);
}

// Whether the slot's real path still leads to the folder, which its name
// leads to now. A tree named by its real path has just been looked at
// through it.
static bool still_resolves(const CachedTree &slot, const struct stat &folder)
{
    struct stat kept;
    bool named_real = slot.given == slot.real;
    return slot.device == folder.st_dev && slot.inode == folder.st_ino &&
           (named_real || (::stat(slot.real.c_str(), &kept) == 0 && same_folder(folder, kept)));
}

// Keeps the tree's real path, and its folder open to be searched, in the
// slot its name had or else the next in turn.
static void store_resolved(TreeCache &cache, std::string_view given, const char *real, const struct stat &folder)
{
    CachedTree *found = find_cached(&cache, given);
    CachedTree &slot = found ? *found : cache.slots[cache.next++ % max_document_trees];
    if (slot.folder >= 0)
        ::close(slot.folder);
    slot.folder = ::open(real, search_flags);
    struct stat opened;
    if (slot.folder >= 0 && (::fstat(slot.folder, &opened) != 0 || !same_folder(opened, folder))) {
        ::close(slot.folder);  // changed in between: the request resolves its path instead
        slot.folder = -1;
    }
    slot.given.assign(given);
    slot.real.assign(real);
    slot.device = folder.st_dev;
    slot.inode = folder.st_ino;
}

// The real path of the folder named (zero-terminated), into real: false when
// it does not resolve to a folder.
static bool resolve_tree(TreeCache *cache, std::string_view given, const char *named, std::string &real)
{
    struct stat folder, kept;
    if (::stat(named, &folder) != 0 || !S_ISDIR(folder.st_mode))
        return false;
    if (const CachedTree *slot = find_cached(cache, given); slot && still_resolves(*slot, folder)) {
        real.assign(slot->real);
        return true;
    }
    std::array<char, max_tree_path_bytes> resolved;
    if (!::realpath(named, resolved.data()) || ::stat(resolved.data(), &kept) != 0 || !S_ISDIR(kept.st_mode))
        return false;
    real.assign(resolved.data());
    if (cache)
        store_resolved(*cache, given, resolved.data(), kept);
    return true;
}

// Resolves one tree into the next free place; false when it is left out.
static bool add_tree(DocumentTrees &trees, TreeCache *cache, std::string_view given)
{
    if (trees.count == trees.trees.size() || given.empty() || given[0] != '/' ||
        given.size() >= max_tree_path_bytes)
        return false;
    std::array<char, max_tree_path_bytes> named;
    std::memcpy(named.data(), given.data(), given.size());
    named[given.size()] = '\0';
    DocumentTree &tree = trees.trees[trees.count];
    if (!resolve_tree(cache, given, named.data(), tree.real))
        return false;
    tree.given = given;
    ++trees.count;
    return true;
}

void set_document_trees(DocumentTrees &trees, TreeCache *cache, std::string_view document_root,
                        std::string_view further_roots, bool allow_dotfiles)
{
    trees.confined = !document_root.empty();
    trees.allow_dotfiles = allow_dotfiles;
    trees.count = 0;
    if (!trees.confined)
        return;
    add_tree(trees, cache, document_root);
    std::string_view tree;
    while (take_token(further_roots, tree, ':'))
        add_tree(trees, cache, tree);
}

bool inside_document_trees(const DocumentTrees &trees, std::string_view real_path)
{
    Placement placement;
    std::string_view rest;
    return tree_holding(trees, real_path, true, placement, rest) != nullptr;
}

// A name below a tree, given or resolved, that passes through a hidden
// segment; a name below no tree is judged by its real path alone.
static bool named_hidden(const DocumentTrees &trees, std::string_view path)
{
    Placement by_given, by_real;
    std::string_view rest;
    tree_holding(trees, path, false, by_given, rest);
    if (by_given == Placement::inside)
        return false;
    tree_holding(trees, path, true, by_real, rest);
    return by_given == Placement::hidden ? by_real != Placement::inside : by_real == Placement::hidden;
}

// The tree that holds path's real path, kept in real, with the part below it
// (no leading "/"); nullptr when the path is refused.
static const DocumentTree *confining_tree(const DocumentTrees &trees, const char *path,
                                          std::array<char, max_tree_path_bytes> &real,
                                          std::string_view &below)
{
    if (named_hidden(trees, path) || !::realpath(path, real.data()))
        return nullptr;
    Placement placement;
    const DocumentTree *tree = tree_holding(trees, real.data(), true, placement, below);
    while (!below.empty() && below[0] == '/')
        below.remove_prefix(1);
    return tree;
}

bool document_allowed(const DocumentTrees &trees, const char *path)
{
    if (!trees.confined)
        return true;
    std::array<char, max_tree_path_bytes> real;
    std::string_view below;
    return confining_tree(trees, path, real, below) != nullptr;
}

// Opens one name in the folder: never "..", never longer than a name can be.
static int open_name_in(int folder, std::string_view name, int flags)
{
    if (name == ".." || name.size() > NAME_MAX) {
        errno = name == ".." ? EACCES : ENAMETOOLONG;
        return -1;
    }
    std::array<char, NAME_MAX + 1> zero_ended;
    std::memcpy(zero_ended.data(), name.data(), name.size());
    zero_ended[name.size()] = '\0';
    return ::openat(folder, zero_ended.data(), flags);
}

int open_by_walk(int dir_fd, std::string_view relative, int flags)
{
    int folder = dir_fd;
    std::string_view pending = ".";  // the last segment seen; a folder once another follows it
    std::string_view segment;
    while (folder >= 0 && take_token(relative, segment, '/')) {
        if (segment.empty() || segment == ".")
            continue;  // names the folder it is in
        if (pending != ".") {
            int inner = open_name_in(folder, pending, search_flags);
            if (folder != dir_fd)
                ::close(folder);
            folder = inner;
        }
        pending = segment;
    }
    if (folder < 0)
        return -1;
    int fd = open_name_in(folder, pending, flags | O_NOFOLLOW | O_CLOEXEC);
    if (folder != dir_fd) {
        int saved = errno;
        ::close(folder);
        errno = saved;
    }
    return fd;
}

// The one place openat2 is asked for: relative (zero-terminated) beneath the
// folder through no link at all. The descriptor, or -1 with errno; nullopt
// where the kernel lacks the call or a filter refuses it, which is then
// taken as so for the rest of the process.
static std::optional<int> open_by_kernel(int dir_fd, const char *relative, int flags)
{
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    static std::atomic<bool> kernel_lacks_openat2 = false;
    if (kernel_lacks_openat2.load(std::memory_order_relaxed))
        return std::nullopt;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir_fd, *relative ? relative : ".", &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return static_cast<int>(fd);
    kernel_lacks_openat2.store(true, std::memory_order_relaxed);
#else
    (void)dir_fd, (void)relative, (void)flags;
#endif
    return std::nullopt;
}

// Opens below, which ends a zero-terminated text, beneath the folder through
// no link: by the kernel where it can, else by the walk, which does the same.
static int open_without_links(int dir_fd, std::string_view below, int flags)
{
    if (std::optional<int> fd = open_by_kernel(dir_fd, below.data(), flags))
        return *fd;
    return open_by_walk(dir_fd, below, flags);
}

// The common case without resolving the path: one tree, the path named below
// it without a "." segment, and no link below the tree on the way. The file
// is then its tree's real path plus the rest, as resolving it would have
// found, and is opened beneath the tree's kept folder refusing any link.
// nullopt when the case does not apply and the path must be resolved.
static std::optional<int> open_as_named(const DocumentTrees &trees, const TreeCache *cache, const char *path,
                                        int flags)
{
    std::string_view rest;
    if (trees.count != 1 || !below_tree(trees.trees[0].given, path, rest) || has_dot_segment(rest))
        return std::nullopt;
    while (!rest.empty() && rest[0] == '/')
        rest.remove_prefix(1);
    const CachedTree *slot = find_cached(cache, trees.trees[0].given);
    if (!slot || slot->folder < 0)
        return std::nullopt;
    std::optional<int> fd = open_by_kernel(slot->folder, rest.data(), flags);
    if (!fd || *fd >= 0)
        return fd;
    if (errno == ENOENT || errno == ENOTDIR) {
        errno = ENOENT;  // nothing there: resolving it would fail the same way
        return -1;
    }
    return std::nullopt;  // a link on the way: the path is resolved
}

// The path resolved to its real path, opened beneath the folder of the tree
// that holds it, through no link.
static int open_as_resolved(const DocumentTrees &trees, const char *path, int flags)
{
    std::array<char, max_tree_path_bytes> real;
    std::string_view below;
    const DocumentTree *tree = confining_tree(trees, path, real, below);
    if (!tree) {
        errno = ENOENT;
        return -1;
    }
    int folder = ::open(tree->real.c_str(), search_flags);
    if (folder < 0)
        return -1;
    int fd = open_without_links(folder, below, flags);
    int saved = errno;
    ::close(folder);
    errno = saved;
    return fd;
}

int open_confined(const DocumentTrees &trees, const TreeCache *cache, const char *path)
{
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (!trees.confined)
        return ::open(path, flags);
    if (std::optional<int> fd = open_as_named(trees, cache, path, flags))
        return *fd;
    return open_as_resolved(trees, path, flags);
}
