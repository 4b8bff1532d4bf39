/*
 * Turns the text of named variables into the members of a Settings record, and the record into
 * input for a hash. The table site_settings drives all of it: each row points to one member, and
 * checks at compile time keep table and record in step, so that a row's kind can be trusted to
 * tell which of its pointers is set. read_settings looks up the variables and hands each value to
 * set_setting, which writes the member and tells whether the value was understood.
 * refused_setting_text words the message for a value that was not.
 */
#include "gateway/settings.h"

#include "gateway/bar.h"

#include "encodings/encoding_names.h"
#include "encodings/charset_names.h"
#include "text/number.h"
#include "text/text.h"

// A member added to Settings stops this compiling until a row names it:
// the table and the record cannot drift apart.
[[maybe_unused]] static void every_member_has_a_row(const Settings &settings)
{
    // A structured binding must give exactly as many names as the record has members, so a
    // fifteenth member fails to compile here.
    [[maybe_unused]] const auto &[charset_label, document_roots, allow_dotfiles, max_body, home_page_url,
                                  bar_options, log, cache_headers, source_charset, source_declared, form_charset,
                                  keep_links, index, bar_place] = settings;
    static_assert(setting_count == 14, "one row for each member of Settings");
}

// Each row names exactly one member of its kind, and no two rows the same one.
static constexpr bool rows_are_whole()
{
    for (std::size_t i = 0; i < site_settings.size(); ++i) {
        const SettingRow &row = site_settings[i];
        // Counts the member pointers that are set. One alone is not enough: it must also be the
        // one the kind calls for, because set_setting goes by the kind and uses that pointer
        // without testing it.
        int members = (row.flag != nullptr) + (row.text != nullptr) + (row.bytes != nullptr) +
                      (row.charset != nullptr) + (row.log != nullptr);
        bool of_kind = (row.kind == SettingKind::flag && row.flag) ||
                       ((row.kind == SettingKind::text || takes_words(row.kind)) && row.text) ||
                       (row.kind == SettingKind::choice && row.text && !row.choices.empty()) ||
                       (row.kind == SettingKind::bytes && row.bytes) ||
                       (row.kind == SettingKind::charset && row.charset) || (row.kind == SettingKind::log && row.log);
        if (members != 1 || !of_kind)
            return false;
        // Looking at the earlier rows alone compares each pair once. Each pointer is tested before
        // it is compared, since two rows that both leave it null would otherwise count as the
        // same.
        for (std::size_t j = 0; j < i; ++j) {
            const SettingRow &other = site_settings[j];
            if ((row.flag && row.flag == other.flag) || (row.text && row.text == other.text) ||
                (row.bytes && row.bytes == other.bytes) || (row.charset && row.charset == other.charset) ||
                (row.log && row.log == other.log) || row.env == other.env)
                return false;
        }
    }
    return true;
}
static_assert(rows_are_whole(), "every row names one member of its kind, each once");

// Tells a value that means off from one that means nothing known: both leave a flag off, but only
// the second is refused.
static bool is_off_word(std::string_view value)
{
    return value.empty() || equal_nocase(value, "0") || equal_nocase(value, "off") || equal_nocase(value, "no") ||
           equal_nocase(value, "false");
}

// Takes the first name off the list and leaves the rest: " a.html b.html" gives "a.html" and
// leaves " b.html". At the end the list is emptied and name keeps what it had.
bool next_index_name(std::string_view &list, std::string_view &name)
{
    std::size_t start = list.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        list = {};
        return false;
    }
    list.remove_prefix(start);
    name = list.substr(0, list.find_first_of(" \t"));
    list.remove_prefix(name.size());
    return true;
}

// Names of files in the folder itself, few enough and short enough to look for.
static bool index_names_fit(std::string_view list)
{
    std::size_t count = 0;
    for (std::string_view name; next_index_name(list, name);) {
        // The length 2 is given so that the zero byte counts as one of the characters looked for;
        // without it the view would end at the "/". A list with no names passes this check, and
        // set_setting deals with it.
        if (++count > max_index_names || name.size() > max_index_name_bytes || name == "." || name == ".." ||
            name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
            return false;
    }
    return true;
}

// The list is taken by value, so looking for a first name uses up nothing of the caller's.
static bool has_index_names(std::string_view list)
{
    std::string_view name;
    return next_index_name(list, name);
}

// Whether each word is one the bar knows; a page's BAR directive skips
// others, but a setting that names one is a mistake worth telling.
static bool every_word_known(std::string_view words)
{
    std::string_view word;
    while (take_token(words, word, ' ')) {
        // Empty words are passed over, so that doubled spaces do not get a value refused.
        if (!word.empty() && !is_option_word(word))
            return false;
    }
    return true;
}

// The member is written even when the value is refused: a flag or log goes off, a charset becomes
// none, and the other kinds that can refuse go back to their default. A caller that wants to keep
// the former value must save it first.
SettingValue set_setting(Settings &settings, const SettingRow &row, std::string_view value)
{
    switch (row.kind) {
    case SettingKind::flag:
        settings.*row.flag = setting_is_on(value);
        // "off" and "maybe" both store false, but "off" is taken and "maybe" refused.
        return settings.*row.flag || is_off_word(value) ? SettingValue::taken : SettingValue::refused;
    case SettingKind::text:
        settings.*row.text = value;
        return SettingValue::taken;
    case SettingKind::words: {
        bool known = every_word_known(value);
        settings.*row.text = known ? value : default_settings.*row.text;
        return known ? SettingValue::taken : SettingValue::refused;
    }
    case SettingKind::bytes: {
        std::uint64_t count = 0;
        bool number = number_at_most(value, largest_max_body, count);
        settings.*row.bytes = number ? static_cast<std::int64_t>(count) : default_settings.*row.bytes;
        return number ? SettingValue::taken : SettingValue::refused;
    }
    case SettingKind::charset: {
        // An unknown name stores none and is refused; an empty value is taken, as a way to name no
        // encoding.
        EncodingId id = setting_encoding(value);
        settings.*row.charset = id;
        return id != EncodingId::none || value.empty() ? SettingValue::taken : SettingValue::refused;
    }
    case SettingKind::log:
        settings.*row.log = setting_is_on(value) ? LogSetting::on : LogSetting::off;
        return setting_is_on(value) || is_off_word(value) ? SettingValue::taken : SettingValue::refused;
    case SettingKind::names: {
        bool fit = index_names_fit(value);
        // A blank list is taken but stands for the default, while a list that does not fit gives
        // the default and is refused.
        settings.*row.text = fit && has_index_names(value) ? value : default_settings.*row.text;
        return fit ? SettingValue::taken : SettingValue::refused;
    }
    case SettingKind::choice:
        // The choice's own word is kept, whatever case it was given in.
        settings.*row.text = default_settings.*row.text;
        for (std::string_view choice : row.choices) {
            if (equal_nocase(value, choice))
                settings.*row.text = choice;
        }
        // An unknown word is recognised by the member still being empty, so a choice's default has
        // to be empty.
        return value.empty() || !(settings.*row.text).empty() ? SettingValue::taken : SettingValue::refused;
    }
    return SettingValue::refused;
}

// The names of the encodings a charset setting takes: for each, the first of
// its web name and its code name that the setting itself takes for it, so
// that the list never names what would be refused.
static std::string taken_encoding_names(const SettingRow &row)
{
    std::array<std::string_view, source_encoding_count> taken{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < source_encoding_count; ++i) {
        auto id = static_cast<EncodingId>(i);
        for (std::string_view name : {declaration_name_of(id), labels_of(id).code_name}) {
            // Each name is tried on a fresh copy of the defaults, so that the real settings stay
            // untouched and no earlier try shows through.
            Settings tried = default_settings;
            // A name that is taken but leads to another encoding is passed over, so the list shows
            // it only for the encoding it selects.
            if (!name.empty() && set_setting(tried, row, name) == SettingValue::taken && tried.*row.charset == id) {
                taken[count++] = name;
                break;
            }
        }
    }
    std::string names;
    // Three names come out as "a, b or c". The first is tested for before the last, so a single
    // name gets no "or".
    for (std::size_t i = 0; i < count; ++i)
        names.append(i == 0 ? "" : i + 1 == count ? " or " : ", ").append(taken[i]);
    return names;
}

// Gives the words that end the sentence begun in refused_setting_text, after "it takes ".
static std::string accepted_values(const SettingRow &row)
{
    switch (row.kind) {
    case SettingKind::flag:
    case SettingKind::log: return "on or off";
    case SettingKind::bytes: return "a number of bytes, digits alone, up to " + std::to_string(largest_max_body);
    case SettingKind::charset: return "an encoding's name (" + taken_encoding_names(row) + ")";
    case SettingKind::names:
        return "up to " + std::to_string(max_index_names) + " file names separated by spaces, each of at most " +
               std::to_string(max_index_name_bytes) + " bytes, with no \"/\" and none \".\" or \"..\"";
    case SettingKind::choice: {
        std::string words;
        for (std::string_view choice : row.choices)
            words.append(choice).append(", ");
        return words + "or nothing";
    }
    case SettingKind::words:
        return "bar option words separated by spaces (" + bar_option_words() + ")";
    case SettingKind::text: break;
    }
    return "any text";
}

std::string refused_setting_text(const SettingRow &row, std::string_view name, std::string_view value)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string text(name);
    text += " cannot be \"";
    for (char c : value.substr(0, max_shown_value_bytes)) {
        auto b = static_cast<unsigned char>(c);
        // Control bytes, bytes above 0x7E, quotes and backslashes are written as hex, so that the
        // message stays one line of plain ASCII and the closing quote is unmistakable: a line feed
        // becomes \x0a.
        if (b < 0x20 || b > 0x7E || c == '"' || c == '\\')
            text.append({'\\', 'x', hex[b >> 4], hex[b & 15]});
        else
            text += c;
    }
    // The limit counts the value's own bytes, not the longer escaped form, and the dots outside
    // the quotes show that the value was cut.
    text += value.size() > max_shown_value_bytes ? "\"...: it takes " : "\": it takes ";
    return text + accepted_values(row);
}

void copy_setting(Settings &to, const Settings &from, const SettingRow &row)
{
    // Just one pointer of a row is set, so the order of these tests does not matter.
    if (row.flag)
        to.*row.flag = from.*row.flag;
    else if (row.text)
        to.*row.text = from.*row.text;
    else if (row.bytes)
        to.*row.bytes = from.*row.bytes;
    else if (row.charset)
        to.*row.charset = from.*row.charset;
    else if (row.log)
        to.*row.log = from.*row.log;
}

// Names are compared exactly, case included.
const SettingRow *setting_named(std::string_view env)
{
    for (const SettingRow &row : site_settings) {
        if (row.env == env)
            return &row;
    }
    return nullptr;
}

// Names stand in the order of the rows, and read_settings relies on that: values[i] belongs to row
// i.
static constexpr auto setting_variables = [] {
    std::array<std::string_view, setting_count> names{};
    for (std::size_t i = 0; i < setting_count; ++i)
        names[i] = site_settings[i].env;
    return variable_names(names);
}();
static_assert(holds_every_name(setting_variables));

void read_settings(Settings &settings, VariableList variables, SettingReach reach, RefusedSetting refused,
                   void *target)
{
    std::array<const char *, setting_count> values;
    // The array starts uninitialised and the loop reads every entry, so each must be filled in
    // here, with null for a variable that is not set.
    find_variables(variables, setting_variables, values);
    for (std::size_t i = 0; i < setting_count; ++i) {
        const SettingRow &row = site_settings[i];
        // A request cannot change a setting that only the server may give.
        if (reach == SettingReach::request && row.reach == SettingReach::server)
            continue;
        const char *value = values[i];
        // A null value leaves the member as it was, while an empty one is applied like any other.
        // The callback is optional, and runs after set_setting has already written the member.
        if (value && set_setting(settings, row, value) == SettingValue::refused && refused)
            refused(target, row, value);
    }
}

// Every number is widened to 64 bits, so that flags, counts and enumerators add the same number of
// bytes. They go in as they lie in memory, so the hash depends on the machine's byte order.
static void hash_number(HashBytes add, void *hash, std::int64_t number)
{
    add(hash, &number, sizeof number);
}

// Only rows that shape the page count, so a change to another setting leaves the hash as it was.
// The order of the rows is part of the result.
void hash_page_settings(const Settings &settings, HashBytes add, void *hash)
{
    for (const SettingRow &row : site_settings) {
        if (!row.shapes_page)
            continue;
        if (row.flag) {
            hash_number(add, hash, settings.*row.flag);
        } else if (row.text) {
            std::string_view text = settings.*row.text;
            // The length goes in first, so that neighbouring texts cannot run together: "ab" and
            // "c" would otherwise add the same bytes as "a" and "bc".
            hash_number(add, hash, static_cast<std::int64_t>(text.size()));
            add(hash, text.data(), text.size());
        } else if (row.bytes) {
            hash_number(add, hash, settings.*row.bytes);
        } else if (row.charset) {
            hash_number(add, hash, static_cast<std::int64_t>(settings.*row.charset));
        } else if (row.log) {
            hash_number(add, hash, static_cast<std::int64_t>(settings.*row.log));
        }
    }
}
