#include "offline/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

// A new temporary name is tried at most this many times when the one made
// is taken already.
inline constexpr int temporary_name_attempts = 16;
inline constexpr std::string_view temporary_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// --- the temporary files a signal removes ---

// An entry of the list the signal handler reads: fixed buffers, since the
// handler may use nothing that allocates. A forked worker inherits its
// parent's entries, and the owner keeps it from removing them.
struct PendingTemporary {
    volatile std::sig_atomic_t                 used;
    pid_t                                      owner;   // the process that made it
    int                                        folder;  // its folder, open while it is used
    std::array<char, temporary_name_bytes + 1> name;
};

static std::array<PendingTemporary, max_open_temporaries> pending{};

inline constexpr std::array<int, 6> removing_signals{SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ};

static void remove_pending_and_end(int signal_number)
{
    pid_t self = ::getpid();
    for (PendingTemporary &entry : pending) {
        if (entry.used && entry.owner == self)
            ::unlinkat(entry.folder, entry.name.data(), 0);
    }
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal_number, &fallback, nullptr);
    ::raise(signal_number);  // delivered, as the signal would have been, once the handler returns
}

void remove_temporary_on_signals()
{
    for (int signal_number : removing_signals) {
        struct sigaction before{};
        if (::sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;  // nohup and its kind mean it
        struct sigaction action{};
        action.sa_handler = remove_pending_and_end;
        ::sigaction(signal_number, &action, nullptr);
    }
}

// Holds the signals back while a temporary file and its entry are made.
struct SignalsHeld {
    sigset_t before;
    SignalsHeld()
    {
        sigset_t held;
        sigemptyset(&held);
        for (int signal_number : removing_signals)
            sigaddset(&held, signal_number);
        ::sigprocmask(SIG_BLOCK, &held, &before);
    }
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &before, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;
};

static std::size_t free_slot(pid_t self)
{
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (!pending[i].used || pending[i].owner != self)
            return i;  // an entry a parent left is not this process's to remove
    }
    return pending.size();
}

static void release_slot(AtomicFile &file)
{
    if (file.slot < pending.size())
        pending[file.slot].used = 0;
    file.slot = max_open_temporaries;
}

// --- names ---

// Letters that need only be unlikely to be taken: O_EXCL makes the name safe.
// Each process seeds its own sequence once, so that forked workers differ.
static void random_letters(char *out, pid_t self)
{
    static pid_t seeded_for = 0;
    static std::uint64_t state = 0;
    if (seeded_for != self) {
        if (::getrandom(&state, sizeof state, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof state))
            state = static_cast<std::uint64_t>(std::time(nullptr)) << 20;  // no randomness yet, at early boot
        state ^= static_cast<std::uint64_t>(self) * 0x9e3779b97f4a7c15u;
        seeded_for = self;
    }
    for (std::size_t i = 0; i < temporary_letters; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        out[i] = temporary_alphabet[(state >> 33) % temporary_alphabet.size()];
    }
}

bool is_temporary_name(std::string_view name)
{
    return name.size() == temporary_name_bytes && name.starts_with(temporary_prefix) &&
           std::all_of(name.begin() + temporary_prefix.size(), name.end(),
                       [](char c) { return temporary_alphabet.find(c) != std::string_view::npos; });
}

// --- the file's owner, attributes and mode ---

// Copies every extended attribute of from that the user may set on to: the
// user's own and the ACLs of a file the user owns, and for root the
// system's too. One that cannot be set is passed.
static void copy_attributes(int from, int to)
{
    static std::array<char, XATTR_LIST_MAX> names;
    static std::array<char, XATTR_SIZE_MAX> value;
    ssize_t listed = ::flistxattr(from, names.data(), names.size());
    for (ssize_t at = 0; at < listed;) {
        const char *name = names.data() + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        ssize_t n = ::fgetxattr(from, name, value.data(), value.size());
        if (n >= 0)
            (void)::fsetxattr(to, name, value.data(), static_cast<std::size_t>(n), 0);
    }
}

// The new file's owner and group as far as the user may give them (root:
// both; anyone else: the group, when the user is one of it), its extended
// attributes, then its mode, which a change of owner would clear bits of.
static bool set_up_file(int fd, const NewFile &target)
{
    if (target.owner && ::fchown(fd, target.owner->st_uid, target.owner->st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), target.owner->st_gid) != 0) {
        // Neither: the file is the user's, in the user's group, as any editor would leave it.
    }
    if (target.attributes_from >= 0)
        copy_attributes(target.attributes_from, fd);
    return ::fchmod(fd, target.mode) == 0;
}

// --- the file ---

AtomicFile::~AtomicFile()
{
    abandon_atomic(*this);
    if (owns_folder)
        ::close(folder);
}

// Makes the temporary file, and its entry for the signal handler, with the
// signals held so that neither is there without the other.
static int make_temporary(AtomicFile &file)
{
    SignalsHeld held;
    pid_t self = ::getpid();
    std::size_t slot = free_slot(self);
    if (slot == pending.size()) {
        errno = EMFILE;
        return -1;
    }
    std::array<char, temporary_name_bytes + 1> name{};
    std::copy(temporary_prefix.begin(), temporary_prefix.end(), name.begin());
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < temporary_name_attempts; ++attempt) {
        random_letters(name.data() + temporary_prefix.size(), self);
        fd = ::openat(file.folder, name.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return -1;
    }
    if (fd < 0)
        return -1;
    // Held while the file is open, so that another run knows it is no leftover.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    PendingTemporary &entry = pending[slot];
    entry.owner = self;
    entry.folder = file.folder;
    entry.name = name;
    entry.used = 1;
    file.slot = slot;
    file.temp = name;
    return fd;
}

bool open_atomic(AtomicFile &file, const NewFile &target)
{
    abandon_atomic(file);
    if (file.owns_folder)
        ::close(file.folder);
    file.owns_folder = false;
    file.folder = target.folder;
    file.name = target.name;
    file.error = 0;
    file.durable = target.durable;
    file.check_replaced = target.replaces != nullptr;
    if (target.replaces) {
        file.replaced_device = target.replaces->st_dev;
        file.replaced_inode = target.replaces->st_ino;
    }
    if ((file.fd = make_temporary(file)) < 0) {
        file.error = errno;
        return false;
    }
    if (!set_up_file(file.fd, target)) {
        file.error = errno;
        abandon_atomic(file);
        errno = file.error;
        return false;
    }
    return true;
}

bool open_atomic(AtomicFile &file, const std::string &path, mode_t mode)
{
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        file.error = errno;
        return false;
    }
    bool opened = open_atomic(file, {.folder = fd, .name = name, .mode = mode});
    file.owns_folder = true;  // closed with the file
    return opened;
}

static Written fail_commit(AtomicFile &file, int error, Written how)
{
    ::unlinkat(file.folder, file.temp.data(), 0);
    file.temp[0] = '\0';
    release_slot(file);
    file.error = error;
    errno = error;
    return how;
}

Written commit_atomic(AtomicFile &file)
{
    if (file.fd < 0) {
        errno = file.error ? file.error : EBADF;
        return Written::failed;
    }
    int error = 0;
    if (file.durable && ::fsync(file.fd) != 0)
        error = errno;
    if (::close(file.fd) != 0 && error == 0)
        error = errno;
    file.fd = -1;
    if (error != 0)
        return fail_commit(file, error, Written::failed);
    if (file.check_replaced) {
        struct stat now;
        if (::fstatat(file.folder, file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.st_dev != file.replaced_device || now.st_ino != file.replaced_inode)
            return fail_commit(file, 0, Written::changed);
    }
    if (::renameat(file.folder, file.temp.data(), file.folder, file.name.c_str()) != 0)
        return fail_commit(file, errno, Written::failed);
    file.temp[0] = '\0';
    release_slot(file);
    errno = 0;
    return Written::written;
}

void abandon_atomic(AtomicFile &file)
{
    if (file.fd >= 0)
        ::close(file.fd);
    file.fd = -1;
    if (file.temp[0] != '\0') {
        ::unlinkat(file.folder, file.temp.data(), 0);
        file.temp[0] = '\0';
    }
    release_slot(file);
}

bool remove_left_temporary(int folder, std::string_view name)
{
    if (!is_temporary_name(name))
        return false;
    std::string zero_ended(name);
    int fd = ::openat(folder, zero_ended.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status, named;
    uid_t user = ::geteuid();
    bool left = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                (user == 0 || status.st_uid == user) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                ::fstatat(folder, zero_ended.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                named.st_dev == status.st_dev && named.st_ino == status.st_ino;
    bool removed = left && ::unlinkat(folder, zero_ended.c_str(), 0) == 0;
    ::close(fd);
    return removed;
}

// --- folders ---

mode_t new_file_mode()
{
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives
    // 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

int make_folders(const std::string &path)
{
    if (path.empty())
        return EINVAL;
    struct stat status;
    if (::stat(path.c_str(), &status) == 0)  // most often the folder is there already
        return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
    // Each folder from the top down; one that is there already is passed.
    std::string folder;
    std::size_t end = 0;
    do {
        end = path.find('/', end + 1);  // the end of the next name; npos for the last
        folder.assign(path, 0, end);
        if (folder.back() == '/' || ::mkdir(folder.c_str(), 0777) == 0)
            continue;  // a leading or doubled "/" names nothing to make
        if (errno != EEXIST)
            return errno;
        if (::stat(folder.c_str(), &status) != 0)
            return errno;
        if (!S_ISDIR(status.st_mode))
            return ENOTDIR;
    } while (end != std::string::npos);
    return 0;
}

int open_folder_below(int top, std::string_view rel, bool make)
{
    int folder = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
    while (folder >= 0 && !rel.empty()) {
        std::size_t slash = rel.find('/');
        std::string segment(rel.substr(0, slash));
        rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
        if (segment.empty() || segment == ".")
            continue;
        if (make && ::mkdirat(folder, segment.c_str(), 0777) != 0 && errno != EEXIST) {
            int error = errno;
            ::close(folder);
            errno = error;
            return -1;
        }
        int inner = segment == ".." ? -1 : ::openat(folder, segment.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = segment == ".." ? EINVAL : errno;
        ::close(folder);
        errno = error;
        folder = inner;
    }
    return folder;
}

FolderCache::~FolderCache()
{
    for (Slot &slot : slots) {
        if (slot.fd >= 0)
            ::close(slot.fd);
    }
}

int cached_folder(FolderCache &cache, const std::string &folder)
{
    for (FolderCache::Slot &slot : cache.slots) {
        if (slot.fd >= 0 && slot.path == folder)
            return slot.fd;
    }
    FolderCache::Slot &slot = cache.slots[cache.next];
    cache.next = (cache.next + 1) % cache.slots.size();
    if (slot.fd >= 0)
        ::close(slot.fd);
    slot.fd = -1;
    slot.path.clear();
    if (int error = make_folders(folder); error != 0) {
        errno = error;
        return -1;
    }
    slot.fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (slot.fd >= 0)
        slot.path = folder;
    return slot.fd;
}
