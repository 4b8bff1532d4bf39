#include "gateway/gateway.h"

#include <utility>

#include "encodings/translation.h"
#include "gateway/answer.h"
#include "request/output.h"
#include "request/request.h"
#include "text/text.h"

thread_local GatewayState gateway{{}, {}, EncodingId::none, EncodingId::none, {}, {}, 1, {}, {}};

std::string_view script_code_of(std::string_view script_name)
{
    std::size_t slash = script_name.rfind('/');
    std::string_view name = slash == std::string_view::npos ? script_name : script_name.substr(slash + 1);
    if (name.starts_with("to"))
        name.remove_prefix(2);
    return name.substr(0, name.find(".exe"));
}

EncodingId site_source_encoding()
{
    EncodingId site = find_encoding(server_env.source_charset);
    return site == EncodingId::none ? find_encoding("CP1250") : site;
}

bool set_up_gateway()
{
    // Nothing of an earlier request of the same thread may reach this one.
    gateway.query_suffix.clear();
    gateway.link_path = {};
    gateway.convert_enabled = 1;
    gateway.utf8_carry.held = 0;
    start_markup(gateway.markup, {});
    reset_bar_options();
    gateway.script_path = request_env.script_name;
    gateway.script_code = script_code_of(request_env.script_name);
    gateway.source_encoding = site_source_encoding();
    gateway.target_encoding = find_encoding(gateway.script_code);
    if (gateway.target_encoding == EncodingId::none)
        return false;

    if (!request_env.query_string.empty()) {
        gateway.query_suffix.append("?").append(request_env.query_string);
        replace_all(gateway.query_suffix, "__CHARSET__", labels_of(gateway.target_encoding).code_name);
        // Refused for the UTF-8 reader, whose links carry every byte above
        // 0x7F escaped as it came.
        translate_text(gateway.query_suffix, gateway.source_encoding, gateway.target_encoding);
    }

    reset_bar_options();
    // The site's own defaults, as a BARDEF at the top of every page.
    apply_option_words(server_env.bar_options);
    gateway.link_path = request_env.path_info;
    return true;
}

void swap_gateway_run(GatewayRun &run)
{
    std::swap(request_env, run.request_env);
    std::swap(server_env, run.server_env);
    std::swap(gateway, run.gateway);
    std::swap(bar_options, run.bar_options);
}

static thread_local AnswerKind answered = AnswerKind::document;

AnswerKind last_answer_kind()
{
    return answered;
}

int gateway_main(int argc, char **argv)
{
    static thread_local Answer answer;
    decide_answer(answer, argc > 0 && argv[0] ? argv[0] : "");
    answered = answer.kind;
    write_cgi_head(answer);
    send_answer_body(answer);
    close_answer(answer);
    return 0;
}
