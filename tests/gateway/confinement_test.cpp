/*
 * Tests which files the gateway opens for a requested path and what it answers when it refuses
 * one. Most cases set the fixture's fields, run a whole request over a small site with symbolic
 * links leading out of it, and compare the complete response. Others call the path routines
 * directly: set_document_trees fills the trees first, and open_confined then takes them with the
 * same cache. A child process under a system call filter checks that files still open when openat2
 * is refused. The last cases check the scheme, host and port written into redirects.
 */
#include "gateway/gateway.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <seccomp.h>
#include <string>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "gateway/gateway_fixture.h"
#include "request/request.h"
#include "gateway/confinement.h"

namespace {

namespace fs = std::filesystem;

// Compared byte for byte with the whole response, so the space after "server." and the small "t"
// in "Content-type" count; a served page spells that header with a capital "T".
const std::string not_found =
    "Status: 404 Not Found\nContent-type: text/html\n\n<H1>Not Found</H1>\n"
    "The requested object does not exist on this server. \n"
    "The link you followed is either outdated, inaccurate, or the server\n"
    "has been instructed not to let you have it.";

// The pages that SetUp writes all hold "ok", those outside the site too, so this one text shows
// that a page was reached, wherever it lies.
const std::string served = "Content-Type: text/html\n\nok\n";

// A site under root/site and, beside it, trees it must not reach unless
// allowed: each case names the path asked for below the site.
class Confinement : public GatewayTest {
protected:
    void SetUp() override
    {
        GatewayTest::SetUp();
        site = root + "/site";
        put("/site/page.html", "ok\n");
        put("/site/folder/default.htm", "ok\n");
        put("/site/.git/config.html", "ok\n");
        put("/site/.hidden/default.htm", "ok\n");
        put("/site2/page.html", "ok\n");             // the site's name is a prefix of it
        put("/outside/secret.html", "ok\n");
        put("/outside/folder/default.htm", "ok\n");
        put("/outside/logo.gif", "GIF89a");
        put("/alias/page.html", "ok\n");
        // Two ways out of the site through a folder: one to a neighbouring tree, the other to the
        // root of the file system, from which any absolute path can be continued.
        fs::create_directory_symlink(root + "/outside", site + "/out");
        fs::create_directory_symlink("/", site + "/rootlink");
        // An absolute target that still lies inside the site, so a rule that refused every
        // absolute link would fail here.
        fs::create_symlink(site + "/page.html", site + "/absolute.html");
        // The next two links separate the dot rules. This one has a dotted name and a plain
        // target; the one after it has a plain name and a target inside a dotted folder. Both are
        // refused unless dot files are allowed.
        fs::create_symlink("page.html", site + "/.dotlink.html");
        fs::create_symlink(".git/config.html", site + "/plain.html");
        fs::create_symlink("../site2/page.html", site + "/sibling.html");
        // A second name for the site itself, lying outside it, for the tests that name the root
        // through a link.
        fs::create_directory_symlink(site, root + "/sitelink");
        document_root = site;
    }

    std::string serve_below(const std::string &path)
    {
        // Sets the two values a web server would give: the path as asked for, and the same path
        // mapped below the site. The mapping uses the site's plain name even where a test names
        // the document root differently.
        path_info = path;
        path_translated = site + path;
        return serve();
    }

    // Absolute and without a final slash, so that a path beginning with "/" can be appended
    // directly.
    std::string site;
};

// A refused folder is no folder: without an extension it goes to the server.
// A folder named without its "/" is sent to the gateway's address with it.
enum class Answer { served, not_found, redirected, to_the_folder };

struct ConfinedCase {
    const char *name;
    const char *path;      // asked for below the site
    const char *roots;     // TESSALINE_DOCUMENT_ROOTS, each tree named below root
    bool        dotfiles;  // TESSALINE_ALLOW_DOTFILES
    Answer      answer;
};

class ConfinedPaths : public Confinement, public ::testing::WithParamInterface<ConfinedCase> {};

TEST_P(ConfinedPaths, ServeOnlyWhatLiesInsideTheTrees)
{
    const ConfinedCase &c = GetParam();
    // Puts the test's own root before each tree in the list: "/alias:/outside" becomes both
    // folders below root, still divided by a colon. An empty entry stays empty, because turning it
    // into root itself would allow the whole test folder and hide a wrong answer.
    for (std::string_view trees = c.roots; !trees.empty();) {
        std::string_view tree = trees.substr(0, trees.find(':'));
        // The last tree may have no colon after it, so the length is capped; removing more than
        // the view holds is undefined.
        trees.remove_prefix(std::min(trees.size(), tree.size() + 1));
        document_roots += (tree.empty() ? "" : root + std::string(tree)) + (trees.empty() ? "" : ":");
    }
    allow_dotfiles = c.dotfiles;
    // A redirect to the server's own address for the path, without the gateway's name in it, so
    // the server answers the next request itself.
    std::string redirect = "Status: 301 Moved permanently\nLocation: http://www.example.cz:80" +
                           std::string(c.path) + "\n\n";
    // Keeps the gateway's name and adds the slash, so the browser comes back to the gateway, and
    // relative links in the folder's page resolve below the folder.
    std::string to_the_folder = "Status: 301 Moved permanently\nLocation: http://www.example.cz:80" + script_name +
                                std::string(c.path) + "/\n\n";
    EXPECT_EQ(serve_below(c.path), c.answer == Answer::served        ? served
                                   : c.answer == Answer::not_found   ? not_found
                                   : c.answer == Answer::redirected  ? redirect
                                                                     : to_the_folder);
}

// A refused page with an .html name is "Not Found", while a refused folder is redirected to the
// server. The dot-dot case names a page that does lie inside the site, so it is the ".." segment
// alone that has it refused. "/alias:/outside" puts the needed tree second, which shows that the
// list is read past its first entry.
INSTANTIATE_TEST_SUITE_P(Cases, ConfinedPaths, ::testing::Values(
    ConfinedCase{"a_page", "/page.html", "", false, Answer::served},
    ConfinedCase{"a_folder", "/folder", "", false, Answer::to_the_folder},
    ConfinedCase{"a_folder_with_its_slash", "/folder/", "", false, Answer::served},
    ConfinedCase{"an_absolute_link_that_stays_inside", "/absolute.html", "", false, Answer::served},
    ConfinedCase{"a_link_out_of_the_root", "/out/secret.html", "", false, Answer::not_found},
    ConfinedCase{"a_folder_through_a_link_out", "/out/folder", "", false, Answer::redirected},
    ConfinedCase{"a_folder_through_a_link_out_with_its_slash", "/out/folder/", "", false, Answer::redirected},
    ConfinedCase{"a_link_to_a_tree_whose_name_begins_like_the_root", "/sibling.html", "", false, Answer::not_found},
    ConfinedCase{"a_further_tree_allows_the_link", "/out/secret.html", "/outside", false, Answer::served},
    ConfinedCase{"a_further_tree_allows_a_folder", "/out/folder", "/alias:/outside", false, Answer::to_the_folder},
    ConfinedCase{"a_further_tree_allows_a_folder_with_its_slash", "/out/folder/", "/alias:/outside", false,
                 Answer::served},
    ConfinedCase{"empty_entries_in_the_tree_list", "/out/secret.html", "::/outside:", false, Answer::served},
    ConfinedCase{"a_page_in_a_dot_folder", "/.git/config.html", "", false, Answer::not_found},
    ConfinedCase{"a_dot_folder", "/.hidden/", "", false, Answer::redirected},
    ConfinedCase{"a_link_named_with_a_dot", "/.dotlink.html", "", false, Answer::not_found},
    ConfinedCase{"a_plain_link_into_a_dot_folder", "/plain.html", "", false, Answer::not_found},
    ConfinedCase{"a_dot_dot_segment", "/folder/../page.html", "", false, Answer::not_found},
    ConfinedCase{"dot_folders_allowed", "/.git/config.html", "", true, Answer::served},
    ConfinedCase{"a_dot_folder_allowed", "/.hidden/", "", true, Answer::served},
    ConfinedCase{"a_link_named_with_a_dot_allowed", "/.dotlink.html", "", true, Answer::served}),
    [](const ::testing::TestParamInfo<ConfinedCase> &info) { return std::string(info.param.name); });

TEST_F(Confinement, ALinkToTheFileSystemRootReachesNothingOutside)
{
    // The link leads to "/", so adding the absolute path of the test's root after it arrives at
    // the page beside the site.
    std::string through_root = "/rootlink" + root + "/outside/secret.html";
    EXPECT_EQ(serve_below(through_root), not_found);
    document_roots = "/";  // unless the site allows the whole file system
    EXPECT_EQ(serve_below(through_root), served);
}

TEST_F(Confinement, WithoutADocumentRootEveryPathIsReadAsNamed)
{
    // An empty root turns the confinement off altogether, the rule for dotted names included; the
    // same three paths are refused when the root is set.
    document_root.clear();
    EXPECT_EQ(serve_below("/rootlink" + root + "/outside/secret.html"), served);
    EXPECT_EQ(serve_below("/out/folder/"), served);
    EXPECT_EQ(serve_below("/.git/config.html"), served);
}

TEST_F(Confinement, TheRootMayBeNamedThroughALinkOrWithItsSlash)
{
    // The root is resolved before anything is compared with it, so a link or extra slashes in its
    // name change nothing. The requested paths still go through the site's plain name, which would
    // not match the text of the linked one.
    for (std::string named : {root + "/sitelink", site + "/", site + "//"}) {
        document_root = named;
        EXPECT_EQ(serve_below("/page.html"), served) << named;
        EXPECT_EQ(serve_below("/out/secret.html"), not_found) << named;
    }
    // The page named through the linked root, as a server would name it.
    document_root = root + "/sitelink";
    path_translated = root + "/sitelink/page.html";
    EXPECT_EQ(serve(), served);
    path_translated = root + "/sitelink/.git/config.html";
    EXPECT_EQ(serve(), not_found);
}

// A long-lived process keeps its trees resolved between requests: a root
// link turned to another folder (a new release of the site), and a root
// folder renamed with a new one in its place, are followed at the next request.
TEST_F(Confinement, ARootChangedBetweenRequestsIsResolvedAfresh)
{
    put("/release1/page.html", "one\n");
    put("/release2/page.html", "two\n");
    std::string current = root + "/current";
    fs::create_directory_symlink(root + "/release1", current);
    document_root = current;
    path_translated = current + "/page.html";
    EXPECT_EQ(serve(), "Content-Type: text/html\n\none\n");
    // This removes the link and not the folder it leads to. The requested path and the root's name
    // stay the same below, so only resolving the link again can give the second page.
    fs::remove(current);
    fs::create_directory_symlink(root + "/release2", current);
    EXPECT_EQ(serve(), "Content-Type: text/html\n\ntwo\n");

    document_root = root + "/release2";
    path_translated = root + "/release2/page.html";
    EXPECT_EQ(serve(), "Content-Type: text/html\n\ntwo\n");
    // Here the root's name is no link and does not change, but another folder now stands under it.
    // Comparing the resolved path as text would not show the difference.
    fs::rename(root + "/release2", root + "/old2");
    put("/release2/page.html", "three\n");
    EXPECT_EQ(serve(), "Content-Type: text/html\n\nthree\n");
    path_translated = root + "/release2/out.html";
    // The link leads from the new root into the folder that was the root one request earlier. It
    // would still be served if the former folder were taken for the root.
    fs::create_symlink(root + "/old2/page.html", root + "/release2/out.html");
    EXPECT_EQ(serve(), not_found);  // the old folder is outside the root now
}

TEST_F(Confinement, ARootThatDoesNotResolveServesNothing)
{
    // A missing folder, a file and a relative name. Each must refuse even a page that exists,
    // unlike an empty root, which refuses nothing: a root that is set but unusable must not count
    // as none.
    for (std::string named : {root + "/missing", site + "/page.html", std::string("site")}) {
        document_root = named;
        EXPECT_EQ(serve_below("/page.html"), not_found) << named;
    }
}

// Whatever is refused answers as a missing file would: a page is "Not
// Found", another kind of file goes to the server, which applies its own
// rules; a folder outside is no folder, so nothing tells what exists there.
TEST_F(Confinement, ARefusedPathAnswersAsAMissingOne)
{
    const std::string redirect = "Status: 301 Moved permanently\nLocation: http://www.example.cz:80";
    EXPECT_EQ(serve_below("/out/logo.gif"), redirect + "/out/logo.gif\n\n");
    // This folder exists and the one in the next check does not, yet the two answers differ in
    // nothing but the path repeated in them.
    EXPECT_EQ(serve_below("/out/folder"), redirect + "/out/folder\n\n");
    EXPECT_EQ(serve_below("/out/missing"), redirect + "/out/missing\n\n");
    EXPECT_EQ(serve_below("/out/folder/"), redirect + "/out/folder/\n\n");
}

TEST_F(Confinement, TheLastTreeThatFitsIsTheLimitAndLaterOnesAreLeftOut)
{
    std::string further;
    // The document root takes the first place, so max_document_trees - 1 further entries fill the
    // rest. With a limit of 4 that would be the site and three copies of site2. Repeated trees are
    // not merged; each copy takes a place of its own.
    for (std::size_t i = 1; i < max_document_trees; ++i)
        further += root + "/site2:";
    // With 0 extra entries the outside tree is the first that does not fit; 1 and 1000 put it
    // further beyond the limit.
    for (std::size_t extra : {0, 1, 1000}) {
        std::string trees = further;
        for (std::size_t i = 0; i < extra; ++i)
            trees += root + "/site2:";
        document_roots = trees + root + "/outside";
        EXPECT_EQ(serve_below("/out/secret.html"), not_found) << extra;
    }
    // One copy of site2 is taken off and the outside tree put in its stead, which gives it the
    // last place that counts.
    document_roots = further.substr(0, further.size() - (root + "/site2:").size()) + root + "/outside";
    EXPECT_EQ(serve_below("/out/secret.html"), served);
}

TEST_F(Confinement, APathLongerThanTheSystemAllowsIsNotFound)
{
    std::string deep;
    // The path is too long as a whole, though each of its parts is short; the second request below
    // has a single part that is too long. Neither may be cut to fit, as a shortened path could
    // name another file.
    while (deep.size() < 3 * max_tree_path_bytes)
        deep += "/folder";
    EXPECT_EQ(serve_below(deep + "/page.html"), not_found);
    EXPECT_EQ(serve_below("/" + std::string(100000, 'p') + ".html"), not_found);
}

// ---- the routines on their own ----

TEST_F(Confinement, TheRealPathTextIsInsideATreeOrNot)
{
    DocumentTrees trees;
    TreeCache cache;
    std::string further = root + "/alias";
    // The last argument allows dotted names, and here it is false. The trees are then the site and
    // the alias, hence the count of 2.
    set_document_trees(trees, &cache, site, further, false);
    ASSERT_EQ(trees.count, 2u);
    // The routine compares text and expects resolved paths, and the temporary folder may itself
    // lie behind a link, so the expected paths are resolved first.
    std::string real_site = fs::canonical(site).string();
    std::string real_alias = fs::canonical(root + "/alias").string();
    EXPECT_TRUE(inside_document_trees(trees, real_site));
    EXPECT_TRUE(inside_document_trees(trees, real_site + "/a/b.html"));
    EXPECT_TRUE(inside_document_trees(trees, real_alias + "/page.html"));
    // The added "2" makes this the path of site2. It begins with the site's full name, so a
    // comparison of prefixes has to ask for a "/" after it.
    EXPECT_FALSE(inside_document_trees(trees, real_site + "2/page.html"));
    EXPECT_FALSE(inside_document_trees(trees, real_site + "/.git/config"));
    EXPECT_FALSE(inside_document_trees(trees, fs::path(real_site).parent_path().string()));
    EXPECT_FALSE(inside_document_trees(trees, "relative/page.html"));
    EXPECT_FALSE(inside_document_trees(trees, ""));
    // The root "/" already ends in the slash that other trees need after their name, so it is a
    // case of its own. The file need not exist, since only the text is looked at.
    set_document_trees(trees, &cache, "/", "", true);
    EXPECT_TRUE(inside_document_trees(trees, "/etc/.hidden"));
}

TEST(DotSegments, BeginWithADot)
{
    // A segment counts when its first character is a dot, so "." and ".." count as well. A dot
    // later in a name does not, nor does an empty segment between two slashes.
    EXPECT_TRUE(has_dot_segment("/a/.git/b"));
    EXPECT_TRUE(has_dot_segment(".well-known"));
    EXPECT_TRUE(has_dot_segment("/a/.."));
    EXPECT_TRUE(has_dot_segment("/a/./b"));
    EXPECT_FALSE(has_dot_segment("/a.b/c.html"));
    EXPECT_FALSE(has_dot_segment("//a//b/"));
    EXPECT_FALSE(has_dot_segment(""));
}

TEST_F(Confinement, OpenByWalkFollowsNoLinkOnTheWay)
{
    int folder = ::open(site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    struct Case { const char *relative; bool opens; };
    // An empty path opens the folder itself, and "." and doubled slashes are passed over. The link
    // absolute.html is refused although its target is inside the site: the walk takes no link at
    // all, while open_confined, below, does open that page through it.
    for (Case c : {Case{"page.html", true}, Case{"folder/default.htm", true}, Case{"./folder//default.htm", true},
                   Case{"", true}, Case{"out/secret.html", false}, Case{"absolute.html", false},
                   Case{"folder/../page.html", false}, Case{"missing.html", false}}) {
        int fd = open_by_walk(folder, c.relative, O_RDONLY);
        EXPECT_EQ(fd >= 0, c.opens) << c.relative;
        if (fd >= 0)
            ::close(fd);
    }
    ::close(folder);
}

TEST_F(Confinement, OpenConfinedGivesTheFileOrNothing)
{
    DocumentTrees trees;
    TreeCache cache;
    set_document_trees(trees, &cache, site, "", false);
    int fd = open_confined(trees, &cache, (site + "/absolute.html").c_str());
    ASSERT_GE(fd, 0);
    char bytes[8];
    // The buffer is larger than the page, so exactly 3 bytes read means the whole of "ok" and its
    // newline, and nothing more.
    EXPECT_EQ(::read(fd, bytes, sizeof bytes), 3);
    ::close(fd);
    // Cleared first, so that the ENOENT below must come from this call. The refusal carries the
    // same error as a missing file.
    errno = 0;
    EXPECT_EQ(open_confined(trees, &cache, (site + "/out/secret.html").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(document_allowed(trees, (site + "/folder").c_str()));
    EXPECT_FALSE(document_allowed(trees, (site + "/out/folder").c_str()));
    EXPECT_FALSE(document_allowed(trees, (site + "/missing.html").c_str()));
}

#if defined(SYS_openat2) && defined(RESOLVE_BENEATH) && (defined(__x86_64__) || defined(__aarch64__))
// A kernel without openat2 answers it ENOSYS, a filter may answer EPERM: the
// call is trapped, counted, and answered so.
std::atomic<int> openat2_calls = 0;  // lock-free, so a signal handler may count
// Held as a positive error number and set before the filter is loaded, because the handler reads
// it at the first trapped call.
std::atomic<int> openat2_refusal = ENOSYS;

void refuse_openat2(int, siginfo_t *, void *context)
{
    ++openat2_calls;
    // On return from a signal handler the kernel restores the registers from this context, so what
    // is written here becomes the result of the trapped call. Linux reports an error as a negative
    // number in the result register, and the C library turns it into -1 and errno.
    auto *registers = &static_cast<ucontext_t *>(context)->uc_mcontext;
#if defined(__x86_64__)
    registers->gregs[REG_RAX] = -openat2_refusal;
#else
    registers->regs[0] = -openat2_refusal;
#endif
}

// Run in a child of its own: each case opened with openat2 refused, the
// right file or nothing, and openat2 asked for once in all. Exits 0 when so.
[[noreturn]] void open_with_openat2_refused(const std::string &site, int refusal)
{
    openat2_refusal = refusal;
    struct sigaction trap{};
    trap.sa_sigaction = refuse_openat2;
    trap.sa_flags = SA_SIGINFO;
    // Everything is allowed but openat2, which raises SIGSYS. A loaded filter cannot be taken off
    // again, so this has to run in a process that ends afterwards.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    // The handler is installed before the filter is loaded; SIGSYS without a handler would kill
    // the process at the first openat2.
    if (::sigaction(SIGSYS, &trap, nullptr) != 0 || !filter ||
        seccomp_rule_add(filter, SCMP_ACT_TRAP, SCMP_SYS(openat2), 0) != 0 || seccomp_load(filter) != 0) {
        std::fputs("the filter could not be loaded\n", stderr);
        // A status other than the 1 of a failed case, so a filter that did not load can be told
        // apart. Both exits skip the cleanup that belongs to the parent test process.
        std::_Exit(2);
    }
    DocumentTrees trees;
    TreeCache cache;
    set_document_trees(trees, &cache, site, "", false);
    struct Case {
        const char *path;
        bool        opens;
    };
    int failures = 0;
    // The first page comes again at the end, to show that the refusals in between do not spoil
    // later opens.
    for (Case c : {Case{"/page.html", true}, Case{"/folder/default.htm", true}, Case{"/absolute.html", true},
                   Case{"/out/secret.html", false}, Case{"/missing.html", false}, Case{"/.git/config.html", false},
                   Case{"/page.html", true}}) {
        int fd = open_confined(trees, &cache, (site + c.path).c_str());
        char bytes[8];
        // The content is checked as well as the descriptor, so opening a folder or a wrong file
        // does not count as success.
        bool opened = fd >= 0 && ::read(fd, bytes, sizeof bytes) == 3 && std::string(bytes, 3) == "ok\n";
        if (fd >= 0)
            ::close(fd);
        if (opened != c.opens) {
            std::fprintf(stderr, "%s: %s\n", c.path, opened ? "opened" : "not opened");
            ++failures;
        }
    }
    // Seven opens but a single openat2: after the first refusal the walk must be used without
    // asking again.
    if (openat2_calls != 1) {
        std::fprintf(stderr, "openat2 asked for %d times\n", openat2_calls.load());
        ++failures;
    }
    std::_Exit(failures == 0 ? 0 : 1);
}

TEST_F(Confinement, WhereTheKernelRefusesOpenat2TheWalkOpensTheSameAndItIsNotAskedAgain)
{
    // Each refusal has a child of its own, so the second one starts with the count at 0 and no
    // filter loaded. The empty pattern accepts whatever the child prints.
    for (int refusal : {ENOSYS, EPERM})
        EXPECT_EXIT(open_with_openat2_refused(site, refusal), ::testing::ExitedWithCode(0), "") << refusal;
}
#endif

// ---- redirects ----

struct RedirectCase {
    const char *name;
    const char *server_name;
    bool        https;
    // The scheme, host and port only; the test appends the path and query.
    const char *location;
};

class RedirectForms : public GatewayTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectForms, KeepTheSchemeAndTheHostForm)
{
    server_name = GetParam().server_name;
    https = GetParam().https;
    // A port that is the default of neither scheme; it is written out for both.
    server_port = "8443";
    // A picture is left to the server, so this request brings the redirect without a file having
    // to exist.
    path_info = "/docs/picture.gif";
    query_string = "a=1";
    EXPECT_EQ(serve(), std::string("Status: 301 Moved permanently\nLocation: ") + GetParam().location +
                           "/docs/picture.gif?a=1\n\n");
}

// An IPv6 address needs brackets, since its colons would run into the one before the port, and
// brackets already there are not doubled. Counting colons is not enough to recognise one:
// "a:b:c.example" has two and must stay as it is.
INSTANTIATE_TEST_SUITE_P(Cases, RedirectForms, ::testing::Values(
    RedirectCase{"plain_http", "www.example.cz", false, "http://www.example.cz:8443"},
    RedirectCase{"https", "www.example.cz", true, "https://www.example.cz:8443"},
    RedirectCase{"an_ipv6_address", "::1", false, "http://[::1]:8443"},
    RedirectCase{"an_ipv6_address_over_https", "2001:db8::7", true, "https://[2001:db8::7]:8443"},
    RedirectCase{"an_ipv6_address_already_in_brackets", "[::1]", false, "http://[::1]:8443"},
    RedirectCase{"an_ipv4_address", "127.0.0.1", false, "http://127.0.0.1:8443"},
    RedirectCase{"a_name_with_one_colon", "host:81", false, "http://host:81:8443"},
    RedirectCase{"a_name_that_is_no_address", "a:b:c.example", false, "http://a:b:c.example:8443"}),
    [](const ::testing::TestParamInfo<RedirectCase> &info) { return std::string(info.param.name); });

}  // namespace
