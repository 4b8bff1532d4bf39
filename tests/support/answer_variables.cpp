/*
 * Runs the gateway inside this process: one exchange is filled with request, server and settings
 * read from the same variables, and its output buffer collects in a string that is complete only
 * after the flush.
 */
#include "support/answer_variables.h"

#include "gateway/document.h"
#include "gateway/exchange.h"

std::string answer_variables(VariableList variables, std::string_view program)
{
    std::string response;
    Exchange x;
    OutputBuffer output;
    ReadBlock documents;
    TreeCache trees;
    output_to_memory(x.out, output.bytes, response);
    x.read_block = documents.bytes;
    x.tree_cache = &trees;
    read_request_env(x.request, variables);
    read_server_env(x.server, variables);
    read_settings(x.settings, variables, SettingReach::server);
    gateway_main(x, program);
    output_flush(x.out);
    return response;
}
