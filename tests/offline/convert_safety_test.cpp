// tessaline convert writes only the files it listed, leaves no temporary
// file behind, keeps what a file is besides its bytes, and names every file
// on standard error escaped.
#include <algorithm>
#include <array>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "offline/atomic_file.h"
#include "support/run_command.h"

namespace fs = std::filesystem;

namespace {

// The same numbers stand as text in the setpriv arguments below (--reuid, --regid and --groups),
// so change them together.
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
constexpr gid_t users_group = 100;

std::vector<std::string> lines_of(const std::string &text)
{
    // Only text that ends in a line feed counts as a line: "a\nb" gives just "a".
    std::vector<std::string> lines;
    for (std::size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
        lines.push_back(text.substr(at, lf - at));
    return lines;
}

struct stat status_of(const std::string &path)
{
    // This uses lstat, so a link is described itself and not the file it points to.
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The names in a folder that only a temporary file has.
std::vector<std::string> temporaries_in(const std::string &folder)
{
    std::vector<std::string> found;
    for (const std::string &name : folder_names(folder)) {
        if (name.starts_with(temporary_prefix))
            found.push_back(name);
    }
    return found;
}

// Waits until a name is made in the folder the watch is on: false after a minute.
bool wait_for_a_name(int events)
{
    pollfd ready{events, POLLIN, 0};
    // The limit is in milliseconds. A timeout gives 0 and an error gives -1, and both count as no
    // name made.
    if (::poll(&ready, 1, 60000) != 1)
        return false;
    // The events are read but not looked at: the watches here ask only for IN_CREATE, so the
    // arrival of one is the whole answer. The alignment is what inotify requires of a buffer that
    // holds its records.
    alignas(inotify_event) std::array<char, 4096> drained;
    return ::read(events, drained.data(), drained.size()) > 0;
}

// The pointers lead into the strings of words, so words must outlive the result and stay unchanged
// until execv. The null pointer at the end is how execv finds the end of the list.
std::vector<char *> argv_of(std::vector<std::string> &words)
{
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

// --- a name changed under the run ---

// A run held at a known point. Its standard error is a pipe that is full
// before it starts, so that its first message waits until the test reads;
// the test acts once the run's first temporary file appears in the watched
// folder (every folder of the run has been listed by then), and only then
// reads. The first file is larger than the run may write, so its failure is
// that first message, and the run goes on to the next file only after act.
struct HeldResult {
    // Stays false when the setup failed or no name appeared in time. Tests assert it first,
    // because without it the other fields say nothing about the swap.
    bool        acted = false;
    std::string errors;
    // The exit status, or -1 if the run did not exit by itself.
    int         status = -1;
};

// Fills a pipe, starts the program with that pipe as its standard error, waits for the first name
// made in the watched folder, calls act, and then reads the pipe to its end. Reading is what lets
// the run go on, so act must come before it. The watch covers the folder itself and not those
// below it.
HeldResult run_held(std::vector<std::string> words, const std::string &watched, const std::function<void()> &act,
                    long file_size_limit)
{
    HeldResult result;
    int events = ::inotify_init1(IN_CLOEXEC);
    int err[2];
    // The watch is in place before the fork, so a name made early in the run cannot be missed.
    if (events < 0 || ::inotify_add_watch(events, watched.c_str(), IN_CREATE) < 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return result;
    ::fcntl(err[1], F_SETFL, O_NONBLOCK);
    // Non-blocking, so that a full pipe ends the loop with an error and does not hang the test.
    // The flag belongs to the open pipe, which the child shares, so it is cleared before the fork;
    // otherwise the run's first message would fail at once and not wait.
    std::size_t filled = 0;
    std::string block(4096, '#');
    // Whole blocks first, then single bytes, since a pipe can refuse a block and still have room
    // for less. When one byte no longer fits, the pipe is full.
    for (std::size_t piece : {block.size(), std::size_t{1}}) {
        for (ssize_t n; (n = ::write(err[1], block.data(), piece)) > 0;)
            filled += static_cast<std::size_t>(n);
    }
    ::fcntl(err[1], F_SETFL, 0);
    words.insert(words.begin(), program_path());
    std::vector<char *> argv = argv_of(words);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err[1], 2);
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        // The limit and the ignored signal both survive execv. Writing past the limit then fails
        // with EFBIG, "File too large". It applies to regular files, so messages to the pipe are
        // not affected.
        rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    // The test's own write end is closed by now. Were it open, the reading below would never meet
    // the end of the input.
    result.acted = wait_for_a_name(events);
    ::close(events);
    // When nothing appeared in time, the pipe is still read and the child still waited for, so the
    // run can finish.
    if (result.acted)
        act();
    std::string all;
    std::array<char, 65536> chunk;
    for (ssize_t n; (n = ::read(err[0], chunk.data(), chunk.size())) > 0;)
        all.append(chunk.data(), static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The filler comes out of the pipe before anything the run wrote. If 65536 bytes went in, the
    // messages begin at offset 65536.
    result.errors = all.substr(std::min(filled, all.size()));
    return result;
}

// 102400 bytes. It must stay below the size of a.html once converted and above that of the small
// files, which have to succeed.
constexpr long held_limit = 100 * 1024;

class ConvertRace : public ::testing::Test {
protected:
    void SetUp() override
    {
        site = folder.path + "/site";
        outside = folder.path + "/outside";
        out = folder.path + "/out";
        std::string large;
        // At least 204800 bytes. Both encodings use one byte for a character, so the converted
        // file is about as large and runs into the limit.
        while (large.size() < 2 * held_limit)
            large += "P\x9f\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2\n";
        // The tests rely on the order a.html, b.html, sub: the first fails and holds the run, and
        // the others are still to be handled when the swap happens.
        folder.put("site/a.html", large);
        // Š is 8A in CP1250 and A9 in ISO-8859-2, so the first byte of a small file tells whether
        // it was converted.
        folder.put("site/b.html", "\x8a b\n");
        folder.put("site/sub/c.html", "\x8a c\n");
        folder.put("outside/victim.html", "\x8a victim\n");
        folder.put("outside/sub/c.html", "\x8a outside\n");
        // Made beforehand because run_held puts its watch on this folder before the program
        // starts.
        fs::create_directories(out);
    }

    // Converts the site in place or into the output folder. The watched folder is the one in which
    // the temporary file for a.html appears, so it changes with the mode.
    HeldResult run(bool into_out, const std::function<void()> &swap)
    {
        std::vector<std::string> args{"convert", "-r", "-f", "CP1250", "-t", "88592"};
        if (into_out)
            args.insert(args.end(), {"-o", out});
        else
            args.push_back("--in-place");
        args.push_back(site);
        return run_held(args, into_out ? out : site, swap, held_limit);
    }

    // Fits only the runs in place. A run into the output folder names the file there, so that test
    // spells out its own message.
    std::string first_failure() const { return "tessaline convert: cannot write " + (site + "/a.html") + ": File too large\n"; }

    ScratchFolder folder;
    std::string   site, outside, out;
};

TEST_F(ConvertRace, AFileSwappedForALinkIsAFailureAndNothingIsWrittenThroughIt)
{
    // The swap happens after b.html was listed and before it is opened. Of the three files a.html
    // and b.html then fail, and sub/c.html is converted, which shows that the run goes on after a
    // failure.
    HeldResult r = run(false, [&] {
        fs::remove(site + "/b.html");
        fs::create_symlink(outside + "/victim.html", site + "/b.html");
    });
    ASSERT_TRUE(r.acted);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, first_failure() + "tessaline convert: cannot convert " + site +
                            "/b.html: it is no longer the file that was listed, so it is left as it is\n"
                            "tessaline convert: 1 file converted, 2 failed\n");
    EXPECT_EQ(read_file(outside + "/victim.html"), "\x8a victim\n");
    EXPECT_TRUE(fs::is_symlink(site + "/b.html"));
    EXPECT_EQ(read_file(site + "/sub/c.html"), "\xa9 c\n");
}

TEST_F(ConvertRace, AFolderSwappedForALinkIsAFailureAndNothingIsWrittenThroughIt)
{
    // The link leads to a folder that also holds a c.html, so a run that trusted the path alone
    // would find a file to convert there. The folder counts as one failure, next to that of
    // a.html.
    HeldResult r = run(false, [&] {
        fs::rename(site + "/sub", site + "/moved");
        fs::create_symlink(outside + "/sub", site + "/sub");
    });
    ASSERT_TRUE(r.acted);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, first_failure() + "tessaline convert: " + site +
                            "/sub: it changed while the folder was walked\n"
                            "tessaline convert: 1 file converted, 2 failed\n");
    EXPECT_EQ(read_file(outside + "/sub/c.html"), "\x8a outside\n");
    EXPECT_EQ(read_file(site + "/moved/c.html"), "\x8a c\n");
    EXPECT_EQ(read_file(site + "/b.html"), "\xa9 b\n");
}

TEST_F(ConvertRace, AFileReplacedByAnotherIsAFailureAndTheOtherIsLeft)
{
    // The newcomer is an ordinary file under the listed name, so checking for links would not
    // notice it. It has to be told apart as a different file.
    HeldResult r = run(false, [&] {
        folder.put("site/new.tmp", "\x8a new\n");
        fs::rename(site + "/new.tmp", site + "/b.html");
    });
    ASSERT_TRUE(r.acted);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("cannot convert " + site + "/b.html: it is no longer the file that was listed"),
              std::string::npos) << r.errors;
    EXPECT_EQ(read_file(site + "/b.html"), "\x8a new\n");
}

TEST_F(ConvertRace, ASourceSwappedForALinkIsNotReadIntoTheOutput)
{
    HeldResult r = run(true, [&] {
        fs::remove(site + "/b.html");
        fs::create_symlink(outside + "/victim.html", site + "/b.html");
    });
    ASSERT_TRUE(r.acted);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "tessaline convert: cannot write " + out + "/a.html: File too large\n"
                        "tessaline convert: cannot convert " + site +
                            "/b.html: it is no longer the file that was listed, so it is left as it is\n"
                            "tessaline convert: 1 file converted, 2 failed\n");
    // Nothing may be made for the refused source, not even an empty file, while sub/c.html after
    // it is still converted.
    EXPECT_FALSE(fs::exists(out + "/b.html"));
    EXPECT_EQ(read_file(out + "/sub/c.html"), "\xa9 c\n");
    EXPECT_EQ(read_file(outside + "/victim.html"), "\x8a victim\n");
}

// --- temporary files ---

// A conversion into OUT from standard input, which the test holds open: the
// run waits for its input with its temporary file made.
struct WaitingRun {
    pid_t pid = -1;
    int   input = -1;  // the run's standard input, the test's end
    bool  waiting = false;

    // Starts the run and returns once a name has appeared in the folder, which must be the one
    // that holds out. in_the_child is called between fork and execv, for settings that the program
    // should inherit. If the setup fails, waiting stays false.
    WaitingRun(const std::string &folder, const std::string &out, const std::function<void()> &in_the_child = {})
    {
        int events = ::inotify_init1(IN_CLOEXEC);
        int in[2];
        // Close-on-exec keeps the run from inheriting the write end of its own input. With a copy
        // of it open, the run would never see its input end.
        if (events < 0 || ::inotify_add_watch(events, folder.c_str(), IN_CREATE) < 0 || ::pipe2(in, O_CLOEXEC) != 0)
            return;
        // No input file is named, so the program reads standard input.
        std::vector<std::string> words{program_path(), "convert", "-f", "CP1250", "-t", "88592", "-o", out};
        std::vector<char *> argv = argv_of(words);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // SIGQUIT by default dumps core, which could leave an extra file behind.
            rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::signal(SIGPIPE, SIG_DFL);  // the test's own running of commands ignores it
            // Called after the defaults above, so it can override them. A signal set to be ignored
            // stays so across execv.
            if (in_the_child)
                in_the_child();
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        input = in[1];
        waiting = wait_for_a_name(events);
        ::close(events);
    }
    // Ends the input and waits for the run: its wait status.
    int finish(const std::string &rest = {})
    {
        // With nothing to send, the pipe is not written to, so this also works after the run has
        // been killed. Call it once: it closes the input and reaps the process.
        if (!rest.empty() && ::write(input, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size()))
            return -1;
        ::close(input);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
};

class ConvertStopped : public ::testing::TestWithParam<int> {};

TEST_P(ConvertStopped, RemovesItsTemporaryFileAndEndsAsTheSignalWould)
{
    ScratchFolder folder;
    std::string out = folder.put("out.txt", "old\n");
    WaitingRun run(folder.path, out);
    ASSERT_TRUE(run.waiting);
    // Shows that there is a temporary file to remove; without this, the check of the folder below
    // could pass for nothing.
    ASSERT_EQ(temporaries_in(folder.path).size(), 1u);
    ::kill(run.pid, GetParam());
    int status = run.finish();
    // The parent must see death by that very signal and not an ordinary exit, so the run has to
    // clean up first and then still die of it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
    EXPECT_EQ(folder_names(folder.path), (std::vector<std::string>{"out.txt"}));
    EXPECT_EQ(read_file(out), "old\n");
}

// The abbreviation has no "SIG" in front, for example INT, and makes a valid test name.
INSTANTIATE_TEST_SUITE_P(Signals, ConvertStopped, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

TEST(ConvertTemporaries, AHangupIgnoredWhenTheRunBeganStaysIgnored)
{
    ScratchFolder folder;
    std::string out = folder.put("out.txt", "old\n");
    WaitingRun run(folder.path, out, [] { ::signal(SIGHUP, SIG_IGN); });  // as nohup starts it
    ASSERT_TRUE(run.waiting);
    ::kill(run.pid, SIGHUP);
    // Sent after the hangup, so converting it shows that the run lived on. Closing the pipe then
    // ends the input, and the output takes its name.
    int status = run.finish("\x8a\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(out), "\xa9\n");
    EXPECT_EQ(folder_names(folder.path), (std::vector<std::string>{"out.txt"}));
}

TEST(ConvertTemporaries, ALaterRunRemovesWhatARunKilledOutrightLeft)
{
    ScratchFolder folder;
    std::string out = folder.put("out.txt", "old\n");
    WaitingRun run(folder.path, out);
    ASSERT_TRUE(run.waiting);
    ::kill(run.pid, SIGKILL);
    // Reaps the killed run. Once it is gone nothing holds its temporary file, which lets the next
    // run take it for a leftover.
    run.finish();
    std::vector<std::string> left = temporaries_in(folder.path);
    ASSERT_EQ(left.size(), 1u) << "a run killed outright removes nothing";
    // The text in out.txt is plain ASCII and is the same in both encodings, so the run has nothing
    // to do but remove the leftover.
    CommandResult r = run_args({"convert", "-r", "--in-place", "-f", "CP1250", "-t", "88592", folder.path});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "tessaline convert: removed " + folder.path + "/" + left[0] +
                            ", a temporary file that a stopped run left\n"
                            "tessaline convert: 0 files converted, 1 left unchanged, 0 failed\n");
    EXPECT_EQ(folder_names(folder.path), (std::vector<std::string>{"out.txt"}));
}

// A name in a walked folder that looks like a temporary file, and whether a
// run takes it for one that an earlier run left.
struct LeftoverCase {
    const char                                                *name;
    // Gets the scratch folder, the path to plant, and a descriptor that starts at -1. One that is
    // set stays open, with its lock, until the run is over, and the test closes it.
    std::function<void(const ScratchFolder &, const std::string &, int &)> make;  // makes the name; may hold a lock
    bool                                                       removed;
};

void PrintTo(const LeftoverCase &c, std::ostream *os) { *os << c.name; }

class ConvertLeftovers : public ::testing::TestWithParam<LeftoverCase> {};

// The prefix and eight letters or digits, a form that is_temporary_name accepts. The tests below
// vary its length and its characters.
const std::string leftover_name = std::string(temporary_prefix) + "AbCd1234";

TEST_P(ConvertLeftovers, OnlyTheRunsOwnAreRemoved)
{
    ScratchFolder folder;
    folder.put("site/page.html", "\x8a\n");
    std::string planted = folder.path + "/site/" + leftover_name;
    int held = -1;
    GetParam().make(folder, planted, held);
    CommandResult r = run_args({"convert", "-r", "--in-place", "-f", "CP1250", "-t", "88592", folder.path + "/site"});
    if (held >= 0)
        ::close(held);
    EXPECT_EQ(r.status, 0) << r.errors;
    // Looked up with lstat, so a planted link counts as present whatever it points to.
    struct stat status;
    EXPECT_EQ(::lstat(planted.c_str(), &status) != 0, GetParam().removed) << r.errors;
    // Zero means that the message is the first thing on standard error, so the leftover is removed
    // before other messages. When the name must stay, the message must not stand there.
    EXPECT_EQ(r.errors.find("tessaline convert: removed " + planted + ", a temporary file that a stopped run left\n") == 0,
              GetParam().removed) << r.errors;
    EXPECT_EQ(read_file(folder.path + "/site/page.html"), "\xa9\n");
    // Present only in the cases that plant a second name or a link. The file behind the name must
    // keep its content as well.
    if (fs::exists(folder.path + "/kept")) {
        EXPECT_EQ(read_file(folder.path + "/kept"), "keep\n");
    }
}

// Just the first case is a leftover: a regular file with one name and no lock on it. Each of the
// others breaks one of these conditions.
INSTANTIATE_TEST_SUITE_P(Cases, ConvertLeftovers, ::testing::Values(
    LeftoverCase{"left_by_a_run_that_is_over",
                 [](const ScratchFolder &, const std::string &planted, int &) {
                     ::close(::open(planted.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                 }, true},
    LeftoverCase{"held_by_a_run_that_goes_on",
                 [](const ScratchFolder &, const std::string &planted, int &held) {
                     // The lock belongs to this open file, so the run, which opens the name for
                     // itself, finds it taken.
                     held = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                     ::flock(held, LOCK_EX);
                 }, false},
    LeftoverCase{"with_a_second_name",
                 [](const ScratchFolder &f, const std::string &planted, int &) {
                     fs::create_hard_link(f.put("kept", "keep\n"), planted);
                 }, false},
    LeftoverCase{"a_link",
                 [](const ScratchFolder &f, const std::string &planted, int &) {
                     fs::create_symlink(f.put("kept", "keep\n"), planted);
                 }, false},
    LeftoverCase{"a_folder",
                 [](const ScratchFolder &, const std::string &planted, int &) { fs::create_directories(planted); },
                 false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConvertLeftovers, NamesThatAreNotATemporarysAreNeverTaken)
{
    // In turn one character too long, one too short, a character that is neither letter nor digit,
    // a wrong first character, and a name with a different ending.
    for (std::string name : {leftover_name + "5", leftover_name.substr(0, leftover_name.size() - 1),
                             leftover_name.substr(0, leftover_name.size() - 1) + "-",
                             "x" + leftover_name.substr(1), std::string(".tessaline-render")})
        EXPECT_FALSE(is_temporary_name(name)) << name;
    EXPECT_TRUE(is_temporary_name(leftover_name));
}

TEST(ConvertLeftovers, AnotherUsersIsNotTaken)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's file is made as root";
    ScratchFolder folder;
    std::string site = folder.path + "/site";
    folder.put("site/page.html", "\x8a\n");
    folder.put("site/" + leftover_name, "root's\n");
    // The folder belongs to nobody, so the run has the right to delete any name in it. Only a
    // check of the file's owner can keep root's file there.
    ASSERT_EQ(::chown(site.c_str(), nobody, nogroup), 0);
    ASSERT_EQ(::chown((site + "/page.html").c_str(), nobody, nogroup), 0);
    // Lets nobody pass through the scratch folder, which root owns, to reach the site.
    ASSERT_EQ(::chmod(folder.path.c_str(), 0755), 0);
    // The setpriv options come first, then the program and its own arguments; setpriv drops root
    // and starts the program as nobody.
    CommandRun run = command_with({"--reuid=65534", "--regid=65534", "--clear-groups", program_path(), "convert", "-r",
                                   "--in-place", "-f", "CP1250", "-t", "88592", site});
    run.program = "/usr/bin/setpriv";
    CommandResult r = run_command(run);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(read_file(site + "/" + leftover_name), "root's\n");
    EXPECT_EQ(read_file(site + "/page.html"), "\xa9\n");
}

TEST(ConvertLeftovers, AreRemovedFromTheFoldersOfOutToo)
{
    ScratchFolder folder;
    folder.put("site/docs/page.html", "\x8a\n");
    // The leftover lies in the output folder that matches site/docs. It is found although only the
    // site is given as input.
    folder.put("out/docs/" + leftover_name, "half\n");
    std::string out = folder.path + "/out";
    CommandResult r = run_args({"convert", "-r", "-f", "CP1250", "-t", "88592", "-o", out, folder.path + "/site"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "tessaline convert: removed " + out + "/docs/" + leftover_name +
                            ", a temporary file that a stopped run left\n"
                            "tessaline convert: 1 file converted, 0 failed\n");
    EXPECT_EQ(folder_names(out + "/docs"), (std::vector<std::string>{"page.html"}));
}

// --- what a file is besides its bytes ---

// A run as a user who is not root: nobody, with the group users, when the
// tests run as root; else the user the tests run as.
CommandResult run_as_a_user(std::vector<std::string> args)
{
    if (::geteuid() != 0)
        return run_args(args);
    // Group 100 is only a supplementary group here, while the primary one is 65534. A test can
    // therefore tell a group that was kept from the one a new file would get.
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--groups=100", program_path()});
    CommandRun run = command_with(args);
    run.program = "/usr/bin/setpriv";
    return run_command(run);
}

TEST(ConvertKeeps, TheOwnerModeAttributesAndAclOfAnotherUsersFileForRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may give a file another owner";
    ScratchFolder folder;
    std::string file = folder.put("page.html", "\x8a\n");
    // Four bytes, without a terminating zero.
    ASSERT_EQ(::setxattr(file.c_str(), "user.origin", "kept", 4, 0), 0);
    // user::rwx, user 1234 r--, group::r-x, mask r-x, other r--, in the kernel's own form.
    struct [[gnu::packed]] AclEntry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    struct [[gnu::packed]] Acl {
        std::uint32_t version = 2;
        // The id is ~0u where an entry names no particular user. The entries stand in the order of
        // their tags, as the kernel expects them.
        AclEntry      entries[5] = {{0x01, 7, ~0u}, {0x02, 4, 1234}, {0x04, 5, ~0u}, {0x10, 5, ~0u}, {0x20, 4, ~0u}};
    } acl;
    // Some file systems have no such lists. The call then fails, and the comparison at the end is
    // skipped while the rest is still tested.
    bool acls = ::setxattr(file.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
    ASSERT_EQ(::chown(file.c_str(), nobody, nogroup), 0);
    // After chown, because a change of owner can clear the set-user-ID and set-group-ID bits, the
    // leading 6 here. The program has to mind the same order when it restores them.
    ASSERT_EQ(::chmod(file.c_str(), 06754), 0);
    std::array<char, 256> acl_before{};
    // Read back only now, since chmod can alter the list too. This is the state that the
    // conversion has to keep.
    ssize_t acl_bytes = acls ? ::getxattr(file.c_str(), "system.posix_acl_access", acl_before.data(), acl_before.size()) : 0;

    CommandResult r = run_args({"convert", "--in-place", "-f", "CP1250", "-t", "88592", file});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(read_file(file), "\xa9\n");
    struct stat status = status_of(file);
    EXPECT_EQ(status.st_uid, nobody);
    EXPECT_EQ(status.st_gid, nogroup);
    EXPECT_EQ(status.st_mode & 07777, 06754u) << std::oct << status.st_mode;
    // Filled with zeros, so the four bytes read into it end as a string.
    std::array<char, 16> origin{};
    EXPECT_EQ(::getxattr(file.c_str(), "user.origin", origin.data(), origin.size()), 4);
    EXPECT_STREQ(origin.data(), "kept");
    if (acls) {
        std::array<char, 256> acl_after{};
        ASSERT_EQ(::getxattr(file.c_str(), "system.posix_acl_access", acl_after.data(), acl_after.size()), acl_bytes);
        EXPECT_EQ(std::memcmp(acl_before.data(), acl_after.data(), static_cast<std::size_t>(acl_bytes)), 0);
    }
}

TEST(ConvertKeeps, TheOwnerGroupModeAndAttributesOfAUsersOwnFile)
{
    ScratchFolder folder;
    std::string file = folder.put("page.html", "\x8a\n");
    ASSERT_EQ(::setxattr(file.c_str(), "user.origin", "kept", 4, 0), 0);
    // What the file must still have afterwards: as root, the values given to it below; otherwise,
    // those of the user running the tests.
    uid_t user = ::geteuid() == 0 ? nobody : ::geteuid();
    gid_t group = ::geteuid() == 0 ? users_group : ::getegid();
    if (::geteuid() == 0) {  // nobody's folder, and a file in a group nobody is one of, not its own
        ASSERT_EQ(::chown(folder.path.c_str(), nobody, nogroup), 0);
        // A new file made by nobody would normally get group 65534. Finding group 100 afterwards
        // shows that the program set it.
        ASSERT_EQ(::chown(file.c_str(), nobody, users_group), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    CommandResult r = run_as_a_user({"convert", "--in-place", "-f", "CP1250", "-t", "88592", file});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(read_file(file), "\xa9\n");
    struct stat status = status_of(file);
    EXPECT_EQ(status.st_uid, user);
    EXPECT_EQ(status.st_gid, group);
    EXPECT_EQ(status.st_mode & 07777, 0640u) << std::oct << status.st_mode;
    std::array<char, 16> origin{};
    EXPECT_EQ(::getxattr(file.c_str(), "user.origin", origin.data(), origin.size()), 4);
}

TEST(ConvertKeeps, TheModeOfAnotherUsersFileWhichBecomesTheUsers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's file is made as root";
    ScratchFolder folder;
    std::string file = folder.put("page.html", "\x8a\n");
    // The folder becomes nobody's so that the run may replace a name in it. The file stays root's,
    // and an ordinary user cannot give the new one back to root, so owner and group become the
    // user's.
    ASSERT_EQ(::chown(folder.path.c_str(), nobody, nogroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    CommandResult r = run_as_a_user({"convert", "--in-place", "-f", "CP1250", "-t", "88592", file});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(read_file(file), "\xa9\n");
    struct stat status = status_of(file);
    EXPECT_EQ(status.st_uid, nobody);
    EXPECT_EQ(status.st_gid, nogroup);
    // With the common umask 022 a file simply created would end as 0644, so the group's write bit
    // shows that the mode was carried over.
    EXPECT_EQ(status.st_mode & 07777, 0664u) << std::oct << status.st_mode;
}

TEST(ConvertKeeps, NoHardLinkButEachNameBelowTheFolderIsConverted)
{
    ScratchFolder folder;
    std::string a = folder.put("site/a.html", "\x8a\n");
    fs::create_hard_link(a, folder.path + "/site/b.html");
    // A third name for the same file, outside the folder given to the run. Replacing a name
    // detaches it from the others, so this one must keep the old bytes.
    fs::create_hard_link(a, folder.path + "/elsewhere.html");
    CommandResult r = run_args({"convert", "-r", "--in-place", "-f", "CP1250", "-t", "88592", folder.path + "/site"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(read_file(a), "\xa9\n");
    EXPECT_EQ(read_file(folder.path + "/site/b.html"), "\xa9\n");
    EXPECT_EQ(read_file(folder.path + "/elsewhere.html"), "\x8a\n") << "a name outside the folder keeps the old bytes";
    EXPECT_NE(status_of(a).st_ino, status_of(folder.path + "/site/b.html").st_ino);
    // Each converted name is now a file of its own, so the shared file has split up.
    EXPECT_EQ(status_of(a).st_nlink, 1u);
}

// A temporary name does not grow with the file's: a name as long as a name
// may be is converted as any other.
TEST(ConvertKeeps, ANameAsLongAsANameMayBe)
{
    ScratchFolder folder;
    // NAME_MAX - 5 letters and the five characters of ".html" make exactly NAME_MAX. A temporary
    // name built by adding to this one would be refused.
    std::string name = std::string(NAME_MAX - 5, 'a') + ".html";
    std::string file = folder.put("site/" + name, "\x8a\n");
    CommandResult r = run_args({"convert", "-r", "--in-place", "-f", "CP1250", "-t", "88592", folder.path + "/site"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(read_file(file), "\xa9\n");
    // The same name once more through -o, as input and output at once. The check of the folder
    // covers both ways of writing and shows that no temporary file is left.
    r = run_args({"convert", "-f", "CP1250", "-t", "88592", "-o", folder.path + "/site/" + name, file});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(folder_names(folder.path + "/site"), (std::vector<std::string>{name}));
}

// --- names on standard error ---

TEST(ConvertNames, AHostileNameGivesExactlyOneSummaryLine)
{
    ScratchFolder folder;
    // Printed as it is, the name would break its message in two places and put a false summary on
    // a line of its own.
    std::string hostile = "evil\n tessaline convert: 99 files converted, 0 failed\n.html";
    std::string escaped = "evil\\n tessaline convert: 99 files converted, 0 failed\\n.html";
    std::string site = folder.path + "/site";
    std::string file = folder.put("site/" + hostile, "\x8a\n");
    folder.put("site/ok.html", "\x8a\n");
    // Made unreadable, so that the failure brings the name into a message. The setting
    // bound_by_permissions below matters when root runs the tests, since root could read the file
    // regardless.
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    CommandRun run = command_with({"convert", "-r", "--in-place", "-f", "CP1250", "-t", "88592", site});
    run.bound_by_permissions = true;
    CommandResult r = run_command(run);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = lines_of(r.errors);
    // A line that reads as a summary: "tessaline convert: " (after spaces, as the forged one), a count, "file".
    auto is_summary = [](std::string_view line) {
        // When a line holds only spaces the search finds nothing, and min turns that into the
        // length of the line, so it becomes empty and is no summary.
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        std::string_view start = "tessaline convert: ";
        if (!line.starts_with(start))
            return false;
        line.remove_prefix(start.size());
        // At least one digit must follow: "1 file converted" passes, and "cannot read" gives zero
        // digits and does not.
        std::size_t digits = std::min(line.find_first_not_of("0123456789"), line.size());
        return digits > 0 && line.substr(digits).starts_with(" file");
    };
    std::size_t summaries = std::count_if(lines.begin(), lines.end(), is_summary);
    EXPECT_EQ(summaries, 1u) << r.errors;
    EXPECT_EQ(lines, (std::vector<std::string>{"tessaline convert: cannot read " + site + "/" + escaped +
                                                   ": Permission denied",
                                               "tessaline convert: 1 file converted, 1 failed"}));

    // The same file given by itself, without -r. The name is escaped in the same way, and no
    // summary line follows the failure.
    run.args = {"convert", "-f", "CP1250", "-t", "88592", file};
    r = run_command(run);
    EXPECT_EQ(r.errors, "tessaline convert: cannot read " + site + "/" + escaped + ": Permission denied\n");
}

// Each failure, with a name that holds bytes a terminal acts on: its one
// line names the path, escaped, and the summary follows.
struct NamedFailure {
    const char                                                    *name;
    std::function<std::vector<std::string>(const ScratchFolder &)> set_up;  // the arguments after "convert"
    // Must contain PATH exactly once: the test replaces the first one and needs it to be there.
    std::string                                                    message;  // PATH for the scratch folder
    long                                                           file_size_limit = -1;
};

void PrintTo(const NamedFailure &c, std::ostream *os) { *os << c.name; }

class ConvertFailureNames : public ::testing::TestWithParam<NamedFailure> {};

// Escape followed by [2J clears a terminal, and a carriage return lets later text overwrite the
// line. In odd_shown the backslashes are doubled, so it holds the visible characters.
const std::string odd = "odd\x1b[2J\r";
const std::string odd_shown = "odd\\x1b[2J\\r";

TEST_P(ConvertFailureNames, NameThePathEscaped)
{
    ScratchFolder folder;
    CommandRun run = command_with(GetParam().set_up(folder));
    // The common options go in front, so set_up returns only what differs between the cases.
    run.args.insert(run.args.begin(), {"convert", "-f", "CP1250", "-t", "88592"});
    run.bound_by_permissions = true;
    run.file_size_limit = GetParam().file_size_limit;
    CommandResult r = run_command(run);
    EXPECT_EQ(std::system(("chmod -R u+rwX " + folder.path).c_str()), 0);  // so that the folder can be removed
    std::string message = GetParam().message;
    message.replace(message.find("PATH"), 4, folder.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "tessaline convert: " + message + "\n") << r.errors;
    // Checks the raw output apart from the expected text: no control byte except the line feed.
    // The cast keeps bytes from 0x80 up from counting as negative.
    for (char c : r.errors)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << r.errors;
}

// Runs over a folder end with a summary, so those messages have two lines; the last two cases name
// a single file and have one. The full disk is imitated by a limit of 4096 bytes on a file of
// 8192, hence "File too large".
INSTANTIATE_TEST_SUITE_P(Cases, ConvertFailureNames, ::testing::Values(
    NamedFailure{"a_file_that_cannot_be_read",
                 [](const ScratchFolder &f) {
                     ::chmod(f.put("site/" + odd + ".html", "\x8a\n").c_str(), 0);
                     return std::vector<std::string>{"-r", "-i", f.path + "/site"};
                 },
                 "cannot read PATH/site/" + odd_shown + ".html: Permission denied\n"
                 "tessaline convert: 0 files converted, 1 failed"},
    NamedFailure{"a_folder_that_cannot_be_read",
                 [](const ScratchFolder &f) {
                     f.put("site/" + odd + "/a.html", "\x8a\n");
                     ::chmod((f.path + "/site/" + odd).c_str(), 0);
                     return std::vector<std::string>{"-r", "-i", f.path + "/site"};
                 },
                 "PATH/site/" + odd_shown + ": cannot read the folder: Permission denied\n"
                 "tessaline convert: 0 files converted, 1 failed"},
    NamedFailure{"a_file_where_a_folder_of_out_goes",
                 [](const ScratchFolder &f) {
                     f.put("site/" + odd + "/a.html", "\x8a\n");
                     // A plain file stands where the run needs a folder. The message names the
                     // file that could not be written, not the obstacle.
                     f.put("out/" + odd, "in the way\n");
                     return std::vector<std::string>{"-r", "-o", f.path + "/out", f.path + "/site"};
                 },
                 "cannot write PATH/out/" + odd_shown + "/a.html: Not a directory\n"
                 "tessaline convert: 0 files converted, 1 failed"},
    NamedFailure{"a_full_disk",
                 [](const ScratchFolder &f) {
                     f.put("site/" + odd + ".html", std::string(8192, '\x8a'));
                     return std::vector<std::string>{"-r", "-i", f.path + "/site"};
                 },
                 "cannot write PATH/site/" + odd_shown + ".html: File too large\n"
                 "tessaline convert: 0 files converted, 1 failed", 4096},
    NamedFailure{"a_missing_file",
                 [](const ScratchFolder &f) { return std::vector<std::string>{"-i", f.path + "/" + odd + ".html"}; },
                 "cannot read PATH/" + odd_shown + ".html: No such file or directory"},
    NamedFailure{"a_missing_output_folder",
                 [](const ScratchFolder &f) {
                     return std::vector<std::string>{"-o", f.path + "/" + odd + "/x.txt", f.put("a.txt", "\x8a")};
                 },
                 "cannot write PATH/" + odd_shown + "/x.txt: No such file or directory"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
