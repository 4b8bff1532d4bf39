/*
 * Derives from a request's script name and query the encodings and link parts its gateway works
 * with. set_up_gateway resets the state first, then picks both encodings, and only then builds the
 * query suffix, whose translation needs them. A script name that selects no encoding ends it
 * early, with the suffix and link path empty.
 */
#include "gateway/gateway.h"

#include "encodings/translation.h"
#include "gateway/exchange.h"
#include "text/text.h"

std::string_view script_code_of(std::string_view script_name)
{
    std::size_t slash = script_name.rfind('/');
    std::string_view name = slash == std::string_view::npos ? script_name : script_name.substr(slash + 1);
    if (name.starts_with("to"))
        name.remove_prefix(2);
    // "/cgi-bin/to88592.exe" gives "88592"; without ".exe", find gives npos and substr keeps the
    // whole rest.
    return name.substr(0, name.find(".exe"));
}

EncodingId site_source_encoding(const Settings &settings)
{
    return settings.source_charset == EncodingId::none ? EncodingId::cp1250 : settings.source_charset;
}

bool set_up_gateway(Exchange &x)
{
    GatewayState &gateway = x.gateway;
    gateway.query_suffix.clear();
    gateway.link_path = {};
    gateway.convert_enabled = true;
    gateway.utf8_carry.held = 0;
    start_markup(gateway.markup, {});
    reset_bar_options(x.bar);
    gateway.script_path = x.request.script_name;
    // script_code is a view into the script name's own bytes, which must stay in place while it is
    // used.
    gateway.script_code = script_code_of(x.request.script_name);
    gateway.source_encoding = site_source_encoding(x.settings);
    gateway.target_encoding = find_encoding(gateway.script_code);
    if (gateway.target_encoding == EncodingId::none)
        return false;

    if (!x.request.query_string.empty()) {
        gateway.query_suffix.append("?").append(x.request.query_string);
        replace_all(gateway.query_suffix, "__CHARSET__", labels_of(gateway.target_encoding).code_name);
        // Refused for the UTF-8 reader, whose links carry every byte above
        // 0x7F escaped as it came.
        translate_text(gateway.query_suffix, gateway.source_encoding, gateway.target_encoding);
    }

    // The site's own defaults, as a BARDEF at the top of every page.
    apply_option_words(x.bar, x.settings.bar_options);
    gateway.link_path = x.request.path_info;
    return true;
}
