// What a step that may end the program returns.
#pragma once

#include <optional>

// Empty: go on with the next step. A value: the exit status the program ends with.
using ExitStatus = std::optional<int>;
