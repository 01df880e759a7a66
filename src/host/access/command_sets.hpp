// The command sets the host and its facilities declare: every command of each set, and the
// members of each set's default permission set. The permission manifests are made from these,
// and the host knows by them which commands of its core sets exist.
#pragma once

#include <string_view>
#include <vector>

namespace morvex::host {

struct CommandSetDeclaration {
    std::string_view key;
    std::vector<std::string_view> commands;
    std::vector<std::string_view> defaults;  // the default set's members, in order
};

const std::vector<CommandSetDeclaration>& declared_command_sets();

// The declaration of one set by its manifest key ("core:window", "updater"), or nothing.
const CommandSetDeclaration* find_command_set(std::string_view key);

}  // namespace morvex::host
