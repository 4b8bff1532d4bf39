/*
 * Finds an offline command in a table and runs it, and translates between encoding names, ids and
 * gateway names. A new command needs only a row in the table. The manifest's header goes through
 * encodings_named as well as the command line's list, so both follow the same rules.
 */
#include "offline/offline.h"

#include <cstdlib>
#include <cstdio>

#include "request/form_data.h"

namespace {

struct OfflineCommand {
    std::string_view name;
    int (*run)(int argc, char **argv);
};

inline constexpr OfflineCommand offline_commands[] = {
    {"convert", convert_command},
    {"render", render_command},
};

const OfflineCommand *find_command(std::string_view name)
{
    for (const OfflineCommand &command : offline_commands) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

}  // namespace

bool offline_command_wanted(int argc, char **argv)
{
    return argc > 1 && argv[1] && find_command(argv[1]);
}

// Call only after offline_command_wanted has returned true: the lookup's result is used without a
// null test.
int offline_main(int argc, char **argv)
{
    // The command reads its own options from argv[1] on, as a program would.
    return find_command(argv[1])->run(argc - 1, argv + 1);
}

std::vector<EncodingId> all_encodings()
{
    std::vector<EncodingId> all;
    for (std::size_t i = 0; i < encoding_labels.size(); ++i)
        all.push_back(static_cast<EncodingId>(i));
    return all;
}

// Marking ids in a table first drops duplicates and makes the order typed irrelevant. An empty
// list gives an empty result with bad untouched; a final comma is accepted, but "a,,b" fails with
// bad empty.
std::vector<EncodingId> encodings_named(std::string_view list, std::string &bad)
{
    std::vector<bool> chosen(encoding_labels.size(), false);
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string name(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        // An empty name is refused here without being looked up.
        EncodingId id = name.empty() ? EncodingId::none : find_encoding(name);
        if (id == EncodingId::none) {
            bad = name;
            return {};
        }
        chosen[index_of(id)] = true;
    }
    std::vector<EncodingId> named;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (chosen[i])
            named.push_back(static_cast<EncodingId>(i));
    }
    return named;
}

std::string gateway_name(EncodingId id)
{
    return "to" + std::string(labels_of(id).code_name) + ".exe";
}
