/*
 * Finds encodings by name through two sorted indexes of folded names, one for web labels and one
 * for settings, each paired with row numbers into encoding_names. Checks at compile time hold the
 * indexes to the order that the binary search relies on. A lookup folds the given name, narrows
 * the index to names with the same first byte, bisects that range and turns the row found into a
 * NameLookup. A setting that misses its own index tries the web labels, but only to tell a lacking
 * encoding from an unknown name.
 */
#include "encodings/encoding_names.h"

#include <algorithm>

#include "encodings/registry.h"

static constexpr char folded(char c)
{
    // Bytes outside A to Z pass unchanged, so the result doesn't depend on the locale: 'Q' (81)
    // gives 'q' (113).
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

static constexpr bool is_folded_of(std::string_view folded_name, std::string_view name)
{
    if (folded_name.size() != name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (folded_name[i] != folded(name[i]))
            return false;
    }
    return true;
}

// An index holds every row of its use once, its names folded and in order.
template <std::size_t N>
static constexpr bool orders_its_use(const std::array<std::string_view, N> &names,
                                     const std::array<std::uint16_t, N> &rows, std::uint8_t use)
{
    std::size_t used = 0;
    for (const EncodingName &row : encoding_names)
        used += (row.uses & use) != 0;
    // With the strict order below, equal counts prove the index whole: N distinct names need N
    // distinct rows, which is then every row of the use.
    if (used != N)
        return false;
    for (std::size_t i = 0; i < N; ++i) {
        // The range test must come first, since the others index encoding_names with the row.
        if (rows[i] >= encoding_names.size() || !(encoding_names[rows[i]].uses & use) ||
            !is_folded_of(names[i], encoding_names[rows[i]].name) || names[i].size() > longest_encoding_name)
            return false;
        if (i > 0 && !(names[i - 1] < names[i]))
            return false;
    }
    return true;
}

static constexpr bool registry_rows_come_first()
{
    for (std::size_t i = 0; i < encoding_names.size(); ++i) {
        if (((encoding_names[i].uses & name_use::registry) != 0) != (i < registry_name_count))
            return false;
        // A registry row without an encoding would end find_encoding's search with none.
        if (i < registry_name_count && encoding_names[i].id == EncodingId::none)
            return false;
    }
    return true;
}

static_assert(orders_its_use(web_labels, web_label_rows, name_use::web), "the web's index is whole and in order");
static_assert(orders_its_use(setting_names, setting_name_rows, name_use::setting),
              "the settings' index is whole and in order");
static_assert(registry_rows_come_first(), "the registry's rows come first, each of an encoding");

// Where the names of an index that begin with each byte begin, and the end.
template <std::size_t N>
static constexpr std::array<std::uint16_t, 257> first_bytes_of(const std::array<std::string_view, N> &names)
{
    // Needs sorted, non-empty names. If they begin with a, a and c, the starts are 0 for a, 2 for
    // b and c, and 3 for d; b's range, 2 to 2, is empty. The 257th entry gives byte 255 an end
    // too.
    std::array<std::uint16_t, 257> starts{};
    std::size_t at = 0;
    for (std::size_t b = 0; b < 256; ++b) {
        starts[b] = static_cast<std::uint16_t>(at);
        while (at < N && static_cast<unsigned char>(names[at][0]) == b)
            ++at;
    }
    starts[256] = static_cast<std::uint16_t>(N);
    return starts;
}

static constexpr auto web_label_starts = first_bytes_of(web_labels);
static constexpr auto setting_name_starts = first_bytes_of(setting_names);

// The row of the index whose folded name is name's; null when none is. Only
// the names that begin with its first byte are searched.
template <std::size_t N>
static const EncodingName *row_named(const std::array<std::string_view, N> &names,
                                     const std::array<std::uint16_t, N> &rows,
                                     const std::array<std::uint16_t, 257> &starts, std::string_view name)
{
    // Keeps the copy within the buffer and key[0] valid.
    if (name.empty() || name.size() > longest_encoding_name)
        return nullptr;
    std::array<char, longest_encoding_name> buffer;
    for (std::size_t i = 0; i < name.size(); ++i)
        buffer[i] = folded(name[i]);
    std::string_view key(buffer.data(), name.size());
    // Where char is signed, a byte above 127 would otherwise become a negative index.
    auto first = static_cast<unsigned char>(key[0]);
    auto begin = names.begin() + starts[first], end = names.begin() + starts[first + 1];
    auto at = std::lower_bound(begin, end, key);
    // lower_bound gives the first name not less than the key, which may be a different name.
    if (at == end || *at != key)
        return nullptr;
    return &encoding_names[rows[static_cast<std::size_t>(at - names.begin())]];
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
    return lookup_of(row_named(web_labels, web_label_rows, web_label_starts, label));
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
    if (const EncodingName *row = row_named(setting_names, setting_name_rows, setting_name_starts, name))
        return lookup_of(row);
    // A web label of an encoding that Tessaline has stays unknown as a setting.
    NameLookup web = find_web_label(name);
    return web.kind == NameKind::lacking ? web : NameLookup{NameKind::unknown, EncodingId::none};
}

EncodingId setting_encoding(std::string_view name)
{
    // Lacking and unknown names both come out as none here.
    return name.empty() ? EncodingId::none : find_setting_name(name).id;
}
