// Replacing the process's standard error stream.
#pragma once

#include <expected>
#include <system_error>

namespace quorrin::platform {

// Makes `fd` the process's standard error (Windows: SetStdHandle). The
// caller keeps its own descriptor and closes it.
std::expected<void, std::error_code> replace_stderr(int fd);

}  // namespace quorrin::platform
