/*
 * Tries each ".exe" in turn and cuts the URI into two views, copying nothing.
 */
#include "gateway/gateway_url.h"

GatewayUrl split_gateway_url(std::string_view uri)
{
    constexpr std::string_view suffix = ".exe";
    for (std::size_t at = uri.find(suffix); at != std::string_view::npos; at = uri.find(suffix, at + 1)) {
        std::size_t end = at + suffix.size();
        // "/x.exe2/to.exe" is cut at its end, not after "x.exe".
        if (end == uri.size() || uri[end] == '/')
            return {uri.substr(0, end), uri.substr(end)};
    }
    return {uri, {}};
}
