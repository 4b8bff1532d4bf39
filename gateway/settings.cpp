#include "gateway/settings.h"

#include "encodings/encoding_names.h"
#include "text/number.h"
#include "text/text.h"

// A member added to Settings stops this compiling until a row names it:
// the table and the record cannot drift apart.
[[maybe_unused]] static void every_member_has_a_row(const Settings &settings)
{
    [[maybe_unused]] const auto &[charset_label, document_roots, allow_dotfiles, max_body, home_page_url,
                                  bar_options, log, cache_headers, source_charset, source_declared, form_charset,
                                  keep_links] = settings;
    static_assert(setting_count == 12, "one row for each member of Settings");
}

// Each row names exactly one member of its kind, and no two rows the same one.
static constexpr bool rows_are_whole()
{
    for (std::size_t i = 0; i < site_settings.size(); ++i) {
        const SettingRow &row = site_settings[i];
        int members = (row.flag != nullptr) + (row.text != nullptr) + (row.bytes != nullptr) +
                      (row.charset != nullptr) + (row.log != nullptr);
        bool of_kind = (row.kind == SettingKind::flag && row.flag) ||
                       ((row.kind == SettingKind::text || row.kind == SettingKind::words) && row.text) ||
                       (row.kind == SettingKind::bytes && row.bytes) ||
                       (row.kind == SettingKind::charset && row.charset) || (row.kind == SettingKind::log && row.log);
        if (members != 1 || !of_kind)
            return false;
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

static bool is_off_word(std::string_view value)
{
    return value.empty() || equal_nocase(value, "0") || equal_nocase(value, "off") || equal_nocase(value, "no") ||
           equal_nocase(value, "false");
}

SettingValue set_setting(Settings &settings, const SettingRow &row, std::string_view value)
{
    switch (row.kind) {
    case SettingKind::flag:
        settings.*row.flag = setting_is_on(value);
        return settings.*row.flag || is_off_word(value) ? SettingValue::taken : SettingValue::refused;
    case SettingKind::text:
    case SettingKind::words:
        settings.*row.text = value;
        return SettingValue::taken;
    case SettingKind::bytes: {
        std::uint64_t count = 0;
        bool number = number_at_most(value, largest_max_body, count);
        settings.*row.bytes = number ? static_cast<std::int64_t>(count) : default_settings.*row.bytes;
        return number ? SettingValue::taken : SettingValue::refused;
    }
    case SettingKind::charset: {
        EncodingId id = setting_encoding(value);
        settings.*row.charset = id;
        return id != EncodingId::none || value.empty() ? SettingValue::taken : SettingValue::refused;
    }
    case SettingKind::log:
        settings.*row.log = setting_is_on(value) ? LogSetting::on : LogSetting::off;
        return setting_is_on(value) || is_off_word(value) ? SettingValue::taken : SettingValue::refused;
    }
    return SettingValue::refused;
}

void copy_setting(Settings &to, const Settings &from, const SettingRow &row)
{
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

const SettingRow *setting_named(std::string_view env)
{
    for (const SettingRow &row : site_settings) {
        if (row.env == env)
            return &row;
    }
    return nullptr;
}

void read_settings(Settings &settings, VariableList variables, SettingReach reach, RefusedSetting refused,
                   void *target)
{
    for (const SettingRow &row : site_settings) {
        if (reach == SettingReach::request && row.reach == SettingReach::server)
            continue;
        const char *value = find_variable(variables, row.env);
        if (value && set_setting(settings, row, value) == SettingValue::refused && refused)
            refused(target, row, value);
    }
}

static void hash_number(HashBytes add, void *hash, std::int64_t number)
{
    add(hash, &number, sizeof number);
}

void hash_page_settings(const Settings &settings, HashBytes add, void *hash)
{
    for (const SettingRow &row : site_settings) {
        if (!row.shapes_page)
            continue;
        if (row.flag) {
            hash_number(add, hash, settings.*row.flag);
        } else if (row.text) {
            std::string_view text = settings.*row.text;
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
