/*
 * Checks how a request URI is cut into the gateway's script name and the path after it, one table
 * row per test.
 */
#include "gateway/gateway_url.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct SplitCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    std::string name;
    std::string uri;
    std::string script_name;
    // Keeps its leading slash: a URI ending in "toMAC.exe/" gives "/", one ending in "toMAC.exe"
    // gives "".
    std::string path_info;
};

class SplitGatewayUrl : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitGatewayUrl, CutsAfterTheFirstSegmentEndingInExe)
{
    GatewayUrl url = split_gateway_url(GetParam().uri);
    EXPECT_EQ(url.script_name, GetParam().script_name);
    EXPECT_EQ(url.path_info, GetParam().path_info);
}

// "to.exec" holds ".exe" but does not end in it, so the cut comes after "toKOI8CS.exe"; with no
// such segment the whole URI is the script name.
INSTANTIATE_TEST_SUITE_P(Cases, SplitGatewayUrl, ::testing::Values(
    SplitCase{"Document", "/cgi-bin/to88592.exe/docs/a.html", "/cgi-bin/to88592.exe", "/docs/a.html"},
    SplitCase{"FolderWithSlash", "/cgi-bin/toMAC.exe/docs/", "/cgi-bin/toMAC.exe", "/docs/"},
    SplitCase{"NoPath", "/cgi-bin/toMAC.exe", "/cgi-bin/toMAC.exe", ""},
    SplitCase{"OnlySlash", "/cgi-bin/toMAC.exe/", "/cgi-bin/toMAC.exe", "/"},
    SplitCase{"ExeInsideASegment", "/cgi-bin/to.exec/toKOI8CS.exe/a.html", "/cgi-bin/to.exec/toKOI8CS.exe", "/a.html"},
    SplitCase{"LaterExeIsPath", "/cgi-bin/toCP852.exe/old/setup.exe", "/cgi-bin/toCP852.exe", "/old/setup.exe"},
    SplitCase{"NoExeAtAll", "/cgi-bin/docs/a.html", "/cgi-bin/docs/a.html", ""},
    SplitCase{"Empty", "", "", ""}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return info.param.name; });

}  // namespace
