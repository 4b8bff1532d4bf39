// The site's settings that every shipped configuration gives, and the
// configuration each guide shows: the same everywhere, so that a site is
// served alike in every mode, and enough for a page that declares its
// ISO-8859-2 in a <meta> to reach every reader right. The names come from the
// settings table, each under every name a front end gives it.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/settings.h"

namespace {

namespace fs = std::filesystem;

const fs::path source = SOURCE_DIR;

// A value given to a setting, as the setting reads it: a flag "on" or "off",
// a list with single spaces; anything the setting refuses as given, marked.
struct Given {
    const SettingRow *row;
    std::string       value;
    std::string       where;       // file:line
    bool              by_request;  // passed with each request (fastcgi_param)
};

std::vector<std::string> lines_of(const fs::path &path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The line without its comment: a "#" at its start or after a space, outside quotes.
std::string without_comment(const std::string &line)
{
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == '#' && !quoted && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
            return line.substr(0, i);
    }
    return line;
}

bool name_byte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string trimmed(std::string_view text)
{
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    std::size_t end = text.find_last_not_of(" \t");
    return std::string(text.substr(start, end - start + 1));
}

// The value after a name that ends at `at`, in each syntax the
// configurations use: a directive's words up to ";" or the line's end
// (nginx, Apache, SetEnv, fastcgi_param), NAME=value (a shell, systemd's
// Environment, quoted whole or not), "NAME" => "value" (lighttpd).
std::string value_after(const std::string &line, std::size_t start, std::size_t at)
{
    bool whole_quoted = start > 0 && line[start - 1] == '"';
    std::string_view rest = std::string_view(line).substr(at);
    if (whole_quoted && rest.starts_with("\"")) {  // lighttpd's "NAME" => "value"
        rest.remove_prefix(rest.find('=') + 2);
        rest = rest.substr(rest.find('"') + 1);
        return std::string(rest.substr(0, rest.find('"')));
    }
    if (rest.starts_with("=")) {
        rest.remove_prefix(1);
        if (rest.starts_with("\"")) {
            rest.remove_prefix(1);
            return std::string(rest.substr(0, rest.find('"')));
        }
        return std::string(rest.substr(0, rest.find_first_of(whole_quoted ? "\"" : " \t\"")));
    }
    std::string value = trimmed(rest.substr(0, rest.find(';')));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

// What the setting makes of a value.
std::string as_read(const SettingRow &row, const std::string &value)
{
    Settings settings = default_settings;
    if (set_setting(settings, row, value) == SettingValue::refused)
        return value + " (refused)";
    switch (row.kind) {
    case SettingKind::flag: return settings.*row.flag ? "on" : "off";
    case SettingKind::log: return settings.*row.log == LogSetting::on ? "on" : "off";
    case SettingKind::names:
    case SettingKind::words: {
        std::string list;
        std::string_view rest = settings.*row.text, name;
        while (next_index_name(rest, name))
            list.append(list.empty() ? "" : " ").append(name);
        return list;
    }
    case SettingKind::text:
    case SettingKind::choice: return std::string(settings.*row.text);
    case SettingKind::bytes: return std::to_string(settings.*row.bytes);
    case SettingKind::charset: return std::string(labels_of(settings.*row.charset).code_name);
    }
    return value;
}

// Every setting a text gives, by any of its names, outside comments.
void find_given(const std::vector<std::string> &lines, std::size_t first_line, const std::string &file,
                std::vector<Given> &given)
{
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string line = without_comment(lines[n]);
        for (const SettingRow &row : site_settings) {
            for (std::string_view name : {row.env, row.nginx, row.apache}) {
                for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
                    std::size_t end = at + name.size();
                    if ((at > 0 && name_byte(line[at - 1])) || (end < line.size() && name_byte(line[end])))
                        continue;
                    given.push_back({&row, as_read(row, value_after(line, at, end)),
                                     file + ":" + std::to_string(first_line + n + 1),
                                     line.find("fastcgi_param") != std::string::npos});
                }
            }
        }
    }
}

std::vector<Given> given_in(const std::string &rel)
{
    std::vector<Given> given;
    find_given(lines_of(source / rel), 0, rel, given);
    return given;
}

struct Deployment {
    std::string        name;
    std::vector<Given> given;
    bool               inside_a_server;  // a module's: the server finds the files
};

// A module's configuration, by its file's or its snippet's name: there a
// setting that decides only which files the gateway opens changes nothing.
bool names_a_module(std::string_view name)
{
    return name.find("module") != std::string_view::npos || name.find("Module") != std::string_view::npos;
}

// The configurations that hand each request to a FastCGI process started
// apart from the web server: the process's own settings are those of the
// packaged unit's environment, and each request gives the others.
const std::set<std::string> served_by_the_unit = {"deploy/nginx/fastcgi.conf", "deploy/nginx/fastcgi-upstream.conf",
                                                  "deploy/apache/fastcgi.conf"};
const std::string unit = "deploy/systemd/tessaline.service";
// Shipped files that are no site's configuration: the socket unit, and
// render.conf, which serves what render wrote (its index is checked below).
const std::set<std::string> not_configurations = {"deploy/systemd/tessaline.socket", "deploy/nginx/render.conf", unit};
// The Debian package's configuration, which the others are compared with.
const std::string reference = "apache/tessaline.conf";

std::vector<Deployment> shipped_configurations()
{
    std::vector<Deployment> deployments{{reference, given_in(reference), true}};
    std::vector<std::string> files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(source / "deploy")) {
        if (entry.is_regular_file())
            files.push_back(fs::relative(entry.path(), source).string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string &rel : files) {
        if (not_configurations.count(rel))
            continue;
        Deployment d{rel, given_in(rel), names_a_module(rel)};
        if (served_by_the_unit.count(rel)) {
            for (Given &g : d.given)
                g.by_request = true;
            std::vector<Given> own = given_in(unit);
            d.given.insert(d.given.end(), own.begin(), own.end());
            d.name += " with " + unit;
        }
        deployments.push_back(d);
    }
    return deployments;
}

// The guides and the snippets of them that are a configuration: each code
// block after a line "<!-- shipped settings: NAME -->" (markdown) or
// "; shipped settings: NAME" (the manual page's source); blocks of one NAME
// are one deployment (a FastCGI process's start and its server's location).
const std::vector<std::string> guides = {"README.md",       "docs/nginx-module.md", "docs/apache-module.md",
                                         "docs/fastcgi.md", "docs/deployment.md",   "man/tessaline.8.scd"};

std::vector<Deployment> guide_snippets(const std::string &rel)
{
    const std::vector<std::string> lines = lines_of(source / rel);
    std::map<std::string, Deployment> groups;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string line = trimmed(lines[n]);
        std::string name;
        if (line.starts_with("<!-- shipped settings: ") && line.ends_with(" -->"))
            name = line.substr(23, line.size() - 23 - 4);
        else if (line.starts_with("; shipped settings: "))
            name = line.substr(20);
        else
            continue;
        std::size_t open = n + 1;
        while (open < lines.size() && !trimmed(lines[open]).starts_with("```"))
            ++open;
        std::size_t close = open + 1;
        while (close < lines.size() && !trimmed(lines[close]).starts_with("```"))
            ++close;
        EXPECT_LT(close, lines.size()) << rel << ":" << n + 1 << ": no code block after the mark";
        Deployment &d = groups[name];
        d.name = rel + " (" + name + ")";
        d.inside_a_server = names_a_module(name);
        if (close < lines.size())
            find_given({lines.begin() + static_cast<std::ptrdiff_t>(open + 1),
                        lines.begin() + static_cast<std::ptrdiff_t>(close)},
                       open + 1, rel, d.given);
        n = close;
    }
    std::vector<Deployment> snippets;
    for (auto &[name, d] : groups)
        snippets.push_back(d);
    return snippets;
}

using SettingMap = std::map<std::string, std::string>;  // environment name -> value as read

SettingMap settings_of(const Deployment &d)
{
    SettingMap map;
    for (const Given &g : d.given) {
        auto [at, added] = map.emplace(std::string(g.row->env), g.value);
        EXPECT_TRUE(added || at->second == g.value)
            << d.name << ": " << g.row->env << " given twice, as " << at->second << " and " << g.value << " ("
            << g.where << ")";
    }
    return map;
}

std::string shown(const SettingMap &map)
{
    std::string text;
    for (const auto &[name, value] : map)
        text += "\n    " + name + "=" + value;
    return text.empty() ? " (none)" : text;
}

const SettingMap &reference_settings()
{
    static const SettingMap map = settings_of({reference, given_in(reference), true});
    return map;
}

bool opened_by_the_gateway(const std::string &env)
{
    return std::any_of(site_settings.begin(), site_settings.end(),
                       [&](const SettingRow &row) { return row.env == env && row.gateway_opens; });
}

// The settings that decide which files the gateway opens itself, as the
// packaged FastCGI unit gives them: every configuration where the gateway
// opens the files gives them so.
const SettingMap &opened_settings()
{
    static const SettingMap map = [] {
        SettingMap own = settings_of({unit, given_in(unit), false}), opened;
        for (const auto &[name, value] : own) {
            if (opened_by_the_gateway(name))
                opened.emplace(name, value);
        }
        return opened;
    }();
    return map;
}

std::string reference_index()
{
    auto found = opened_settings().find("TESSALINE_INDEX");
    return found == opened_settings().end() ? "" : found->second;
}

// What a deployment must give: the package's settings, and where the gateway
// opens the files itself the unit's settings of which files.
SettingMap expected_settings(const Deployment &d)
{
    SettingMap map = reference_settings();
    if (!d.inside_a_server)
        map.insert(opened_settings().begin(), opened_settings().end());
    return map;
}

// The words of the directives `name` in a file, outside comments, joined by
// single spaces: nginx's index, Apache's DirectoryIndex.
std::vector<std::string> directive_words(const std::string &rel, std::string_view name)
{
    std::vector<std::string> found;
    for (const std::string &line : lines_of(source / rel)) {
        std::string text = trimmed(without_comment(line));
        if (!text.starts_with(name) || text.size() == name.size() || !std::isspace(static_cast<unsigned char>(text[name.size()])))
            continue;
        std::string_view rest = std::string_view(text).substr(name.size());
        rest = rest.substr(0, rest.find(';'));
        std::string words;
        for (std::string_view word; next_index_name(rest, word);)
            words.append(words.empty() ? "" : " ").append(word);
        found.push_back(words);
    }
    return found;
}

TEST(ShippedSettings, TheReferenceServesADeclaredPageToEveryReader)
{
    const SettingMap &map = reference_settings();
    // The label makes a browser read the reader's encoding; the page's own
    // declaration makes the gateway read the page's.
    EXPECT_EQ(map.count("TESSALINE_CHARSET_LABEL") ? map.at("TESSALINE_CHARSET_LABEL") : "", "on") << shown(map);
    EXPECT_EQ(map.count("TESSALINE_SOURCE_DECLARED") ? map.at("TESSALINE_SOURCE_DECLARED") : "", "on") << shown(map);
    EXPECT_FALSE(reference_index().empty()) << shown(opened_settings());
}

TEST(ShippedSettings, EveryConfigurationGivesTheReferencesSettings)
{
    std::vector<Deployment> deployments = shipped_configurations();
    // The reference, and a configuration for each server and mode.
    EXPECT_GE(deployments.size(), 9u);
    for (const Deployment &d : deployments) {
        SettingMap map = settings_of(d);
        EXPECT_EQ(map, expected_settings(d)) << d.name << " gives" << shown(map) << "\n  expected"
                                             << shown(expected_settings(d));
    }
}

TEST(ShippedSettings, EveryGuidesSnippetGivesTheReferencesSettings)
{
    for (const std::string &guide : guides) {
        std::vector<Deployment> snippets = guide_snippets(guide);
        EXPECT_FALSE(snippets.empty()) << guide << " marks no snippet of the shipped settings";
        for (const Deployment &d : snippets) {
            SettingMap map = settings_of(d);
            EXPECT_EQ(map, expected_settings(d)) << d.name << " gives" << shown(map) << "\n  expected"
                                                 << shown(expected_settings(d));
        }
    }
}

// A setting that decides what is read or logged is the FastCGI process's
// alone: passed with a request it would be ignored.
TEST(ShippedSettings, NoRequestIsGivenASettingOfTheProcess)
{
    std::vector<Deployment> all = shipped_configurations();
    for (const std::string &guide : guides) {
        std::vector<Deployment> snippets = guide_snippets(guide);
        all.insert(all.end(), snippets.begin(), snippets.end());
    }
    std::size_t by_request = 0;
    for (const Deployment &d : all) {
        for (const Given &g : d.given) {
            by_request += g.by_request;
            EXPECT_FALSE(g.by_request && g.row->reach == SettingReach::server)
                << g.where << ": " << g.row->env << " with a request, which may not give it";
        }
    }
    EXPECT_GT(by_request, 0u) << "no setting passed with a request was found";
}

// The server that resolves a folder before the gateway sees it, and the one
// that serves what render wrote, look for the same index files in the same order.
TEST(ShippedSettings, ServersLookForTheSameIndexFiles)
{
    for (const char *rel : {"deploy/apache/httpd.conf", "deploy/apache/fastcgi.conf", "deploy/apache/module.conf"}) {
        EXPECT_EQ(directive_words(rel, "DirectoryIndex"), std::vector<std::string>{reference_index()}) << rel;
    }
    EXPECT_EQ(directive_words("deploy/nginx/render.conf", "index"), std::vector<std::string>{reference_index()});
    EXPECT_EQ(directive_words("deploy/nginx/module.conf", "index"), std::vector<std::string>{reference_index()});
    EXPECT_TRUE(given_in("deploy/nginx/render.conf").empty()) << "render.conf runs no gateway";
    EXPECT_TRUE(given_in("deploy/systemd/tessaline.socket").empty());
}

}  // namespace
