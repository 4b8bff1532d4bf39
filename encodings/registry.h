// The encodings of Czech and Slovak text and the names under which they are
// written out: eight of one byte a character and UTF-8, which a reader may be
// sent, and windows-1252, which is only read. The names that select them are
// in encoding_names.h.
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
    windows1252,
};

// The encodings a reader may be sent, each through a gateway of its own.
inline constexpr std::size_t encoding_count = 9;
// The encodings of one byte a character come first; the letter table and the
// byte-for-byte translation have a row for each of them.
inline constexpr std::size_t byte_encoding_count = 8;
// And windows-1252, read from pages that declare it (a browser reads every
// page declared ISO-8859-1 so), never written: it has no gateway and no label.
inline constexpr std::size_t source_encoding_count = encoding_count + 1;

// One byte a character: a translation's source.
constexpr bool is_byte_encoding(EncodingId id)
{
    return id != EncodingId::none && id != EncodingId::utf8;
}

// An encoding a reader may be sent: a conversion's target.
constexpr bool is_reader_encoding(EncodingId id)
{
    return id != EncodingId::none && id != EncodingId::windows1252;
}

// The row of an encoding in the tables indexed by encoding; none has no row
// and gives source_encoding_count, past them all, which a caller must never
// index with. The tables of the readers' encodings end before windows-1252.
constexpr std::size_t index_of(EncodingId id)
{
    return id == EncodingId::none ? source_encoding_count : static_cast<std::size_t>(id);
}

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

// The labels of none, and of windows-1252, which is never written, are empty texts.
inline constexpr EncodingLabels no_labels{"", "", ""};

constexpr const EncodingLabels &labels_of(EncodingId id)
{
    return is_reader_encoding(id) ? encoding_labels[index_of(id)] : no_labels;
}

// The encoding a gateway's code name or a MYCHARSET directive selects: the
// first alias (encoding_aliases) contained in the name, or equal to the whole
// name with ASCII letters folded; none when no alias is.
EncodingId find_encoding(std::string_view name);
