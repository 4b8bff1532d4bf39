#include "encodings/encoding_names.h"

#include <algorithm>

#include "encodings/registry.h"

// a and b compared byte by byte with ASCII letters folded, as the table's
// indexes are ordered: negative, zero or positive.
static constexpr int compare_folded(std::string_view a, std::string_view b)
{
    auto folded = [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
    };
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        int d = static_cast<int>(folded(a[i])) - static_cast<int>(folded(b[i]));
        if (d != 0)
            return d;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// An index holds every row of its use, each once, in the order of the names.
template <std::size_t N>
static constexpr bool orders_its_use(const std::array<std::uint16_t, N> &index, std::uint8_t use)
{
    std::size_t rows = 0;
    for (const EncodingName &row : encoding_names)
        rows += (row.uses & use) != 0;
    if (rows != N)
        return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (index[i] >= encoding_names.size() || !(encoding_names[index[i]].uses & use) ||
            encoding_names[index[i]].name.size() > longest_encoding_name)
            return false;
        if (i > 0 && compare_folded(encoding_names[index[i - 1]].name, encoding_names[index[i]].name) >= 0)
            return false;
    }
    return true;
}

static constexpr bool registry_rows_come_first()
{
    for (std::size_t i = 0; i < encoding_names.size(); ++i) {
        if (((encoding_names[i].uses & name_use::registry) != 0) != (i < registry_name_count))
            return false;
        if (i < registry_name_count && encoding_names[i].id == EncodingId::none)
            return false;
    }
    return true;
}

static_assert(orders_its_use(web_label_rows, name_use::web), "the web's index is whole and in order");
static_assert(orders_its_use(setting_name_rows, name_use::setting), "the settings' index is whole and in order");
static_assert(registry_rows_come_first(), "the registry's rows come first, each of an encoding");

// The row of the index whose name is name, folded; null when none is.
template <std::size_t N>
static const EncodingName *row_named(const std::array<std::uint16_t, N> &index, std::string_view name)
{
    if (name.empty() || name.size() > longest_encoding_name)
        return nullptr;
    auto at = std::lower_bound(index.begin(), index.end(), name, [](std::uint16_t row, std::string_view key) {
        return compare_folded(encoding_names[row].name, key) < 0;
    });
    if (at == index.end() || compare_folded(encoding_names[*at].name, name) != 0)
        return nullptr;
    return &encoding_names[*at];
}

static NameLookup lookup_of(const EncodingName *row)
{
    if (!row)
        return {NameKind::unknown, EncodingId::none};
    if (row->id == EncodingId::none)
        return {NameKind::lacking, EncodingId::none};
    return {NameKind::encoding, row->id};
}

NameLookup find_web_label(std::string_view label)
{
    return lookup_of(row_named(web_label_rows, label));
}

static constexpr bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

NameLookup find_setting_name(std::string_view name)
{
    while (!name.empty() && is_ascii_space(name.front()))
        name.remove_prefix(1);
    while (!name.empty() && is_ascii_space(name.back()))
        name.remove_suffix(1);
    if (const EncodingName *row = row_named(setting_name_rows, name))
        return lookup_of(row);
    NameLookup web = find_web_label(name);
    return web.kind == NameKind::lacking ? web : NameLookup{NameKind::unknown, EncodingId::none};
}

EncodingId setting_encoding(std::string_view name)
{
    return find_setting_name(name).id;
}
