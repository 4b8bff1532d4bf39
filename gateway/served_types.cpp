#include "gateway/served_types.h"

#include "text/text.h"

// The kinds of file the gateway serves itself; every other file is redirected.
inline constexpr std::array<ExtensionType, 4> extension_types{{
    {"cz", "text/html"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
}};

const ExtensionType *find_extension(std::string_view extension)
{
    for (const ExtensionType &row : extension_types) {
        if (equal_nocase(row.extension, extension))
            return &row;
    }
    return nullptr;
}

const ExtensionType *type_of(std::string_view path)
{
    std::size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? nullptr : find_extension(path.substr(dot + 1));
}
