/*
 * Builds a fresh exchange for each request, fills it from the test's fields, runs gateway_main and
 * returns the bytes collected in memory. Documents live in a temporary folder that SetUp makes and
 * TearDown removes. Tests set fields first, then call serve() directly or through body_of.
 */
#include "gateway/gateway_fixture.h"

#include <filesystem>
#include <fstream>

#include "gateway/bar.h"
#include "support/bar_entries.h"

// The exchange is wired to buffers inside this same object, so a copy or move would leave it
// pointing at the old ones.
TestExchange::TestExchange()
{
    output_to_memory(x.out, output.bytes, response);
    x.read_block = documents.bytes;
    x.tree_cache = &trees;
}

void GatewayTest::SetUp()
{
    // mkdtemp overwrites the six X's in place, so the name has to be a writable array.
    char name[] = "/tmp/tessaline-docs-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root = name;
}

void GatewayTest::TearDown()
{
    // Symbolic links are removed themselves, not followed, so targets outside the folder survive.
    std::filesystem::remove_all(root);
}

void GatewayTest::make_folder(const std::string &path)
{
    std::filesystem::create_directories(root + path);
}

void GatewayTest::put(const std::string &path, const std::string &content)
{
    std::filesystem::path file(root + path);
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on file before a
    // serve() follows.
    std::ofstream(file, std::ios::binary) << content;
}

std::string GatewayTest::serve()
{
    translated = path_translated ? *path_translated : root + path_info;
    // Replaces the previous exchange, ending the life of anything a test still refers to in it.
    exchange = std::make_unique<TestExchange>();
    Exchange &x = exchange->x;
    // Gives each listed request text a value first; the assignments below then override some of
    // them.
    for (const RequestEnvText &text : request_env_texts)
        x.request.*text.field = "";
    x.request.script_name = script_name;
    x.request.path_info = path_info;
    x.request.path_translated = translated;
    x.request.query_string = query_string;
    x.request.server_name = server_name;
    x.request.server_port = server_port;
    x.request.request_method = "GET";
    x.server.document_root = document_root;
    x.server.https = https;
    x.settings.charset_label = charset_label;
    x.settings.document_roots = document_roots;
    x.settings.allow_dotfiles = allow_dotfiles;
    x.settings.home_page_url = site_home_page;
    x.settings.bar_options = site_bar_options;
    if (!source_charset.empty())
        set_setting(x.settings, *setting_named("TESSALINE_SOURCE_CHARSET"), source_charset);
    x.settings.source_declared = source_declared;
    x.settings.form_charset = form_charset;
    x.settings.keep_links = keep_links;
    x.settings.bar_place = bar_place;
    if (!index.empty()) {
        EXPECT_EQ(set_setting(x.settings, *setting_named("TESSALINE_INDEX"), index), SettingValue::taken) << index;
    }
    x.log = log;

    gateway_main(x, program);
    // Output still waiting in the buffer reaches response only here.
    output_flush(x.out);
    return exchange->response;
}

std::string GatewayTest::body_of(const std::string &content, const std::string &path)
{
    put(path, content);
    path_info = path;
    std::string response = serve();
    std::size_t end = response.find("\n\n");
    EXPECT_EQ(response.substr(0, end + 2), expected_header);
    // Skips the blank line too: the default header is 25 bytes, so the body starts at offset 25.
    return response.substr(end + 2);
}

std::string default_bar(const std::string &script_dir, const std::string &link)
{
    // Uses the built-in home page address, so it does not reflect site_home_page.
    std::string bar = "<HR><EM><A HREF=" + std::string(home_page_url) +
                      ">Tessaline</A></EM> - <B>volba k&oacute;dov&aacute;n&iacute;:</B> <BR>\n";
    bar += bar_links(script_dir, link, false, "=");
    return bar + "<HR>";
}
