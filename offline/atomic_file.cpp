#include "offline/atomic_file.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The temporary file of this process, for the signal handler: a fixed buffer,
// since the handler may use nothing that allocates.
static std::array<char, 4096> pending_temp{};

static void note_pending(const std::string &temp)
{
    if (temp.size() < pending_temp.size())
        std::memcpy(pending_temp.data(), temp.c_str(), temp.size() + 1);
}

static void clear_pending()
{
    pending_temp[0] = '\0';
}

static void remove_pending_and_end(int signal_number)
{
    if (pending_temp[0] != '\0')
        ::unlink(pending_temp.data());
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void remove_temporary_on_signals()
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action{};
        action.sa_handler = remove_pending_and_end;
        sigaction(signal_number, &action, nullptr);
    }
}

mode_t new_file_mode()
{
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

AtomicFile::~AtomicFile()
{
    abandon_atomic(*this);
}

bool open_atomic(AtomicFile &file, const std::string &path, mode_t mode)
{
    abandon_atomic(file);
    file.path = path;
    file.error = 0;
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + "." + name + ".tessaline-XXXXXX";
    file.temp.reserve(temp.size());
    // A stop between making the file and noting it would leave it behind.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, signal_number);
    sigprocmask(SIG_BLOCK, &stops, &before);
    int fd = ::mkstemp(temp.data());
    int error = errno;
    if (fd >= 0) {
        file.temp = temp;
        file.fd = fd;
        note_pending(file.temp);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        file.error = error;
        return false;
    }
    if (::fchmod(fd, mode) != 0) {
        file.error = errno;
        abandon_atomic(file);
        errno = file.error;
        return false;
    }
    return true;
}

bool commit_atomic(AtomicFile &file, bool durable)
{
    if (file.fd < 0) {
        errno = file.error ? file.error : EBADF;
        return false;
    }
    int error = 0;
    if (durable && ::fsync(file.fd) != 0)
        error = errno;
    if (::close(file.fd) != 0 && error == 0)
        error = errno;
    file.fd = -1;
    if (error == 0 && ::rename(file.temp.c_str(), file.path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(file.temp.c_str());
        file.error = error;
    }
    file.temp.clear();
    clear_pending();
    errno = error;
    return error == 0;
}

void abandon_atomic(AtomicFile &file)
{
    if (file.fd >= 0)
        ::close(file.fd);
    file.fd = -1;
    if (!file.temp.empty()) {
        ::unlink(file.temp.c_str());
        file.temp.clear();
        clear_pending();
    }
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
