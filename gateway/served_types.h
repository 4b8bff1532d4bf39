// The kinds of file the gateway serves itself, by their extension; every
// other file is redirected to the web server.
#pragma once

#include <array>
#include <string_view>

struct ExtensionType {
    std::string_view extension;     // lower case, without the dot
    std::string_view content_type;
};

// The row of a served extension (compared without case), or nullptr: a file
// of any other kind is redirected to the server itself.
const ExtensionType *find_extension(std::string_view extension);
// The row for a path's extension, or nullptr.
const ExtensionType *type_of(std::string_view path);
