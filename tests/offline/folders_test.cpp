/*
 * Runs make_folders and the AtomicFile functions against a real file system, in folders that
 * mkdtemp makes under /tmp. The parameterised suite tries one path a case in a fresh folder that
 * already holds a folder "there" and a plain file "file", and compares the returned error number
 * and the folder that must then exist. The last test fills the places for open temporary files,
 * asks for one more, abandons one so that its place can be taken again, and commits the rest.
 */
#include "offline/atomic_file.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

bool is_folder(const std::string &path)
{
    // stat follows links, so a link to a folder counts as one; a missing path makes it fail and
    // gives false.
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct FoldersCase {
    const char *name;
    const char *path;  // below the test's folder; "" for the empty path itself
    int         error;
    const char *made;  // a folder that must then be there, or null
};

class MakeFolders : public ::testing::TestWithParam<FoldersCase> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tessaline-folders-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        top = pattern;
        ASSERT_EQ(::mkdir((top + "/there").c_str(), 0777), 0);
        int file = ::open((top + "/file").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(file, 0);
        ::close(file);
    }
    void TearDown() override { std::filesystem::remove_all(top); }

    std::string top;
};

TEST_P(MakeFolders, MakesWhatIsMissingAndNamesWhatStandsInTheWay)
{
    const FoldersCase &c = GetParam();
    // The empty path has to arrive empty: top + "/" names a folder that exists, and could not show
    // EINVAL.
    std::string path = *c.path ? top + "/" + c.path : "";
    EXPECT_EQ(make_folders(path), c.error) << path;
    if (c.made) {
        EXPECT_TRUE(is_folder(top + "/" + c.made)) << c.made;
    }
    EXPECT_FALSE(is_folder(top + "/file/a"));
}

INSTANTIATE_TEST_SUITE_P(Paths, MakeFolders, ::testing::Values(
    FoldersCase{"OneMissing", "new", 0, "new"},
    FoldersCase{"SeveralMissing", "a/b/c", 0, "a/b/c"},
    FoldersCase{"BelowOneThere", "there/a/b", 0, "there/a/b"},
    FoldersCase{"AllThere", "there", 0, "there"},
    FoldersCase{"DoubledAndTrailingSlashes", "x//y/", 0, "x/y"},
    FoldersCase{"AFileAtTheEnd", "file", ENOTDIR, nullptr},
    FoldersCase{"AFileOnTheWay", "file/a/b", ENOTDIR, nullptr},
    FoldersCase{"Empty", "", EINVAL, nullptr}),
    [](const auto &info) { return info.param.name; });

}  // namespace

namespace {

// A process holds at most max_open_temporaries temporary files, so that the
// signal handler's list is fixed: one more is refused, and a freed place is
// taken again.
TEST(AtomicFiles, AtMostTheLimitAreOpenAtOnce)
{
    char pattern[] = "/tmp/tessaline-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::string top = pattern;
    int folder = ::open(pattern, O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::array<std::string, max_open_temporaries + 1> names;
    std::array<AtomicFile, max_open_temporaries + 1> files;
    // One round more than the limit: only the last, i == max_open_temporaries, is refused.
    for (std::size_t i = 0; i < files.size(); ++i) {
        names[i] = "file" + std::to_string(i);
        bool opened = open_atomic(files[i], {.folder = folder, .name = names[i], .mode = 0644});
        EXPECT_EQ(opened, i < max_open_temporaries) << i;
        if (!opened) {
            EXPECT_EQ(files[i].error, EMFILE);
        }
    }
    // files[0] gives up its place, and the object refused in the loop opens on a second try.
    abandon_atomic(files[0]);
    EXPECT_TRUE(open_atomic(files.back(), {.folder = folder, .name = names.back(), .mode = 0644}));
    // Starts at 1 because files[0] was abandoned, so max_open_temporaries names are left to count
    // below.
    for (std::size_t i = 1; i < files.size(); ++i)
        EXPECT_EQ(commit_atomic(files[i]), Written::written) << i;
    std::size_t seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(top)) {
        EXPECT_FALSE(is_temporary_name(entry.path().filename().string())) << entry.path();
        ++seen;
    }
    EXPECT_EQ(seen, max_open_temporaries);
    ::close(folder);
    std::filesystem::remove_all(top);
}

}  // namespace
