// A project folder with users of the rights library, made with its own command.
#pragma once

#include <filesystem>
#include <string>

namespace qxtest {

// Adds a user to the project's users file; rights "AC,DC", "AC", "DC" or "-". False when the command fails.
bool AddWardenUser(const std::filesystem::path& project, const std::string& name, const std::string& password,
                   const std::string& rights);

}  // namespace qxtest
