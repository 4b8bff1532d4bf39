// The encodings of Czech and Slovak text, the names that select them and the
// names under which they are written out: eight of one byte a character, and
// UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum class EncodingId : std::int8_t {
    none = -1,
    ascii,
    iso8859_1,
    iso8859_2,
    cp1250,
    kamenicky,
    cp852,
    koi8cs,
    mac,
    utf8,
};

inline constexpr std::size_t encoding_count = 9;
// The encodings of one byte a character come first; the letter table and the
// byte-for-byte translation have a row for each of them.
inline constexpr std::size_t byte_encoding_count = 8;

constexpr bool is_byte_encoding(EncodingId id)
{
    return id != EncodingId::none && id != EncodingId::utf8;
}

// The row of an encoding in the tables of eight; none has no row and gives
// encoding_count, one past them, which a caller must never index with.
constexpr std::size_t index_of(EncodingId id)
{
    return id == EncodingId::none ? encoding_count : static_cast<std::size_t>(id);
}

struct EncodingAlias {
    std::string_view name;  // a name the encoding may be asked for by
    EncodingId       id;
};

// Searched in this order; several names are contained in others.
inline constexpr std::array<EncodingAlias, 27> encoding_aliases{{
    {"ASCII", EncodingId::ascii},          {"ASC", EncodingId::ascii},
    {"ISOLatin1", EncodingId::iso8859_1},  {"ISO-Latin-1", EncodingId::iso8859_1},
    {"ISO-8859-1", EncodingId::iso8859_1}, {"88591", EncodingId::iso8859_1},
    {"ISOLatin2", EncodingId::iso8859_2},  {"ISO-Latin-2", EncodingId::iso8859_2},
    {"ISO-8859-2", EncodingId::iso8859_2}, {"88592", EncodingId::iso8859_2},
    {"IL2", EncodingId::iso8859_2},        {"Win", EncodingId::cp1250},
    {"Windows", EncodingId::cp1250},       {"CP1250", EncodingId::cp1250},
    {"Kamenici", EncodingId::kamenicky},   {"Kam", EncodingId::kamenicky},
    {"KEYBCS2", EncodingId::kamenicky},    {"Latin2", EncodingId::cp852},
    {"PCLatin2", EncodingId::cp852},       {"CP852", EncodingId::cp852},
    {"Koi8", EncodingId::koi8cs},          {"Koi8CS", EncodingId::koi8cs},
    {"KOI8-CS", EncodingId::koi8cs},       {"Mac", EncodingId::mac},
    {"Macintosh", EncodingId::mac},        {"UTF-8", EncodingId::utf8},
    {"UTF8", EncodingId::utf8},
}};

struct EncodingLabels {
    std::string_view code_name;     // in gateway names and for __CHARSET__
    std::string_view display_name;  // long bar label
    std::string_view short_name;    // short bar label
};

inline constexpr std::array<EncodingLabels, encoding_count> encoding_labels{{
    {"ASCII", "ASCII", "asc"},
    {"88591", "ISO-8859-1", "il1"},
    {"88592", "ISO-8859-2", "il2"},
    {"CP1250", "MS Win", "win"},
    {"KEYBCS2", "Kam", "kam"},
    {"CP852", "PC Latin2", "pc2"},
    {"KOI8CS", "KOI8-CS", "koi"},
    {"MAC", "Mac", "mac"},
    {"UTF8", "UTF-8", "utf"},
}};

// A gateway's script name, "to", the code name and ".exe": the names web
// servers run the gateway under are made from the registry alone.
inline constexpr std::size_t max_gateway_name_bytes = 16;

struct GatewayName {
    std::array<char, max_gateway_name_bytes> text;
    std::size_t                              size;

    constexpr std::string_view view() const { return {text.data(), size}; }
};

constexpr GatewayName gateway_name_of(std::string_view code_name)
{
    GatewayName name{};
    for (std::string_view part : {std::string_view("to"), code_name, std::string_view(".exe")}) {
        for (char c : part)
            name.text[name.size++] = c;
    }
    return name;
}

// Each encoding's gateway name, in the order of EncodingId.
inline constexpr std::array<GatewayName, encoding_count> gateway_names = [] {
    std::array<GatewayName, encoding_count> names{};
    for (std::size_t i = 0; i < encoding_count; ++i)
        names[i] = gateway_name_of(encoding_labels[i].code_name);
    return names;
}();

// The labels of none are empty texts.
inline constexpr EncodingLabels no_labels{"", "", ""};

constexpr const EncodingLabels &labels_of(EncodingId id)
{
    return id == EncodingId::none ? no_labels : encoding_labels[index_of(id)];
}

// The encoding a name selects: the first alias contained in the name, or
// equal to the whole name with ASCII letters folded; none when no alias is.
EncodingId find_encoding(std::string_view name);
