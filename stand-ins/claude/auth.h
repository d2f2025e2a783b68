#pragma once

#include <string>
#include <vector>

namespace standin {

// `claude auth status [--json|--text]` and `claude auth login`, answered from the state file
// $HOME/.stand-ins/claude/auth.json (see stand-ins/README.md). Returns the exit code.
int authCommand(const std::vector<std::string> &args);

} // namespace standin
