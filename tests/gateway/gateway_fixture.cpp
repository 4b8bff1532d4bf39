#include "gateway/gateway_fixture.h"

#include <filesystem>
#include <fstream>

#include "gateway/gateway.h"
#include "request/output.h"
#include "request/request.h"
#include "gateway/bar.h"

void GatewayTest::SetUp()
{
    char name[] = "/tmp/tessaline-docs-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root = name;
}

void GatewayTest::TearDown()
{
    // The records refer to this test's texts, which go with it: the next
    // test of the process must not find them there.
    request_env = RequestEnv{};
    gateway.script_path = gateway.script_code = gateway.link_path = {};
    server_env = ServerEnv{};
    std::filesystem::remove_all(root);
    output_to_fd(1);
    server_env.charset_label = false;
}

void GatewayTest::make_folder(const std::string &path)
{
    std::filesystem::create_directories(root + path);
}

void GatewayTest::put(const std::string &path, const std::string &content)
{
    std::filesystem::path file(root + path);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

std::string GatewayTest::serve()
{
    translated = path_translated ? *path_translated : root + path_info;
    request_env = RequestEnv{};
    for (const RequestEnvText &text : request_env_texts)
        request_env.*text.field = "";
    request_env.script_name = script_name;
    request_env.path_info = path_info;
    request_env.path_translated = translated;
    request_env.query_string = query_string;
    request_env.server_name = server_name;
    request_env.server_port = server_port;
    request_env.request_method = "GET";
    server_env = ServerEnv{};
    server_env.charset_label = charset_label;
    server_env.document_root = document_root;
    server_env.document_roots = document_roots;
    server_env.allow_dotfiles = allow_dotfiles;
    server_env.https = https;
    server_env.home_page_url = site_home_page;
    server_env.bar_options = site_bar_options;
    server_env.source_charset = source_charset;
    server_env.source_declared = source_declared;
    server_env.form_charset = form_charset;
    server_env.keep_links = keep_links;

    std::string response;
    output_to_memory(response);
    char *argv[] = {program.data(), nullptr};
    EXPECT_EQ(gateway_main(1, argv), 0);
    output_flush();
    output_to_fd(1);
    return response;
}

std::string GatewayTest::body_of(const std::string &content, const std::string &path)
{
    put(path, content);
    path_info = path;
    std::string response = serve();
    std::size_t end = response.find("\n\n");
    EXPECT_EQ(response.substr(0, end + 2), expected_header);
    return response.substr(end + 2);
}

std::string default_bar(const std::string &script_dir, const std::string &link)
{
    const char *codes[] = {"ASCII", "88591", "88592", "CP1250", "KEYBCS2", "CP852", "KOI8CS", "MAC"};
    const char *labels[] = {"ASCII", "ISO-8859-1", "ISO-8859-2", "MS Win", "Kam", "PC Latin2", "KOI8-CS", "Mac"};
    std::string bar = "<HR><EM><A HREF=" + std::string(home_page_url) +
                      ">Tessaline</A></EM> - <B>volba k&oacute;dov&aacute;n&iacute;:</B> <BR>\n";
    for (int i = 0; i < 8; ++i)
        bar += "<A HREF=" + script_dir + "/to" + codes[i] + ".exe" + link + ">" + labels[i] + "</A> " +
               (i < 7 ? "=" : "") + " \n";
    return bar + "<HR>";
}
