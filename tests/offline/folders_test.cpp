#include "offline/atomic_file.h"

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
