// Runs the gateway in-process on documents in a temporary folder and gives
// back the exact bytes of the response.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gateway/document.h"
#include "gateway/exchange.h"
#include "support/answer_variables.h"

// An exchange with the rooms a front end gives it, the response kept in memory.
struct TestExchange {
    Exchange     x;
    OutputBuffer output;
    ReadBlock    documents;
    TreeCache    trees;
    std::string  response;

    TestExchange();
};

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a document under the document root, making its folders.
    void put(const std::string &path, const std::string &content);
    void make_folder(const std::string &path);

    // Serves path_info through the gateway named by script_name. The document
    // is root + path_info unless path_translated is set.
    std::string serve();
    // The body of the response for a document with this content.
    std::string body_of(const std::string &content, const std::string &path = "/page.html");

    std::string root;
    std::string script_name = "/cgi-bin/to88592.exe";
    std::string path_info = "/page.html";
    std::optional<std::string> path_translated;
    std::string query_string;
    std::string server_name = "www.example.cz";
    std::string server_port = "80";
    std::string program = "/usr/lib/cgi-bin/to88592.exe";
    bool charset_label = false;  // the deployment's TESSALINE_CHARSET_LABEL
    // What the server hands over besides the CGI variables; empty: unset.
    std::string document_root;
    std::string document_roots;
    bool allow_dotfiles = false;
    bool https = false;
    std::string site_home_page;    // TESSALINE_HOME_PAGE_URL; empty: unset
    std::string site_bar_options;  // TESSALINE_BAR_OPTIONS
    // The settings for a site as it is; empty or false: unset.
    std::string source_charset;
    bool source_declared = false;
    bool form_charset = false;
    bool keep_links = false;
    std::string bar_place;  // TESSALINE_BAR_PLACE
    std::string index;  // TESSALINE_INDEX; empty: unset
    // Where the gateway's log lines go; nowhere unless a test says.
    RequestLog log{};
    // What body_of expects before the body.
    std::string expected_header = "Content-Type: text/html\n\n";

    // The exchange the last serve() answered through, kept until the next.
    std::unique_ptr<TestExchange> exchange = std::make_unique<TestExchange>();

private:
    std::string translated;  // what the request's path_translated refers to
};

// The bar for a gateway with the default options, built from its parts.
std::string default_bar(const std::string &script_dir, const std::string &link);
