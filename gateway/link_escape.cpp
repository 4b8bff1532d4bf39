/*
 * Builds tables of 256 flags, one per byte value, and writes text with the flagged bytes as %XX.
 * The header set is the base: the other tables copy one and only add to it.
 */
#include "gateway/link_escape.h"

static constexpr LinkEscapes make_header_link_escapes()
{
    LinkEscapes escapes{};
    for (int b = 0; b < 0x20; ++b)
        escapes[b] = true;
    for (unsigned char b : {' ', '"', '\'', '<', '>', '`', '\x7f'})
        escapes[b] = true;
    return escapes;
}

static constexpr LinkEscapes header_escapes = make_header_link_escapes();

static constexpr LinkEscapes make_high_byte_link_escapes()
{
    LinkEscapes escapes = make_header_link_escapes();
    for (int b = 0x80; b < 256; ++b)
        escapes[b] = true;
    return escapes;
}

static constexpr LinkEscapes high_byte_escapes = make_high_byte_link_escapes();

const LinkEscapes &high_byte_link_escapes()
{
    return high_byte_escapes;
}

const LinkEscapes &header_link_escapes()
{
    return header_escapes;
}

LinkEscapes converted_link_escapes(const TranslationMap *map)
{
    LinkEscapes escapes = header_escapes;
    if (map) {
        // The loop assigns rather than adds, so starting below 0x80 would overwrite the header
        // flags.
        for (std::size_t b = 0x80; b < 256; ++b)
            escapes[b] = (*map)[b] == ' ';
    }
    return escapes;
}

LinkEscapes path_link_escapes(const LinkEscapes &escapes)
{
    LinkEscapes path = escapes;
    // A decoded path "a%20b" goes out as "a%2520b", which decodes to the same name again.
    for (unsigned char b : {'%', '?', '#', '\\'})
        path[b] = true;
    return path;
}

void append_escaped(std::string &out, std::string_view text, const LinkEscapes &escapes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char c : text) {
        // Where char is signed, a byte above 0x7F would index the table with a negative number.
        unsigned char b = static_cast<unsigned char>(c);
        if (escapes[b]) {
            char code[3] = {'%', hex[b >> 4], hex[b & 15]};
            out.append(code, 3);
        } else {
            out.push_back(c);
        }
    }
}
