// Helpers shared by the fuzz targets: cutting one fuzz input into the parts
// of a request, and the checks every target reports through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Parts of an input are separated by this byte (ASCII record separator); the
// last part takes the rest of the input, separators included.
inline constexpr char part_separator = '\x1e';

// Splits data into exactly count parts; missing parts are empty.
inline std::vector<std::string_view> split_parts(std::string_view data, std::size_t count)
{
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        std::size_t at = data.find(part_separator);
        if (at == std::string_view::npos)
            break;
        parts.push_back(data.substr(0, at));
        data.remove_prefix(at + 1);
    }
    parts.push_back(data);
    parts.resize(count);
    return parts;
}

// Takes one selector byte off the front: its value modulo choices.
inline std::size_t take_choice(std::string_view &data, std::size_t choices)
{
    if (data.empty())
        return 0;
    std::size_t value = static_cast<unsigned char>(data.front());
    data.remove_prefix(1);
    return value % choices;
}

// A text as an environment variable carries it: up to its first zero byte.
inline std::string_view up_to_zero(std::string_view text)
{
    return text.substr(0, text.find('\0'));
}

// Stops the run with a report when an invariant fails; libFuzzer keeps the
// input that did it.
#define FUZZ_CHECK(condition)                                                         \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, \
                         #condition);                                                 \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

// The code name a script name carries: its last component after a leading
// "to" and before the first ".exe"; the checks' own model of it.
inline std::string_view script_code_of(std::string_view script_name)
{
    std::size_t slash = script_name.rfind('/');
    std::string_view name = slash == std::string_view::npos ? script_name : script_name.substr(slash + 1);
    if (name.starts_with("to"))
        name.remove_prefix(2);
    return name.substr(0, name.find(".exe"));
}
