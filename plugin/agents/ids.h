// Random identifiers: version-4 UUIDs from the operating system's
// cryptographic source, in their 32-character simple form. The short ids
// that name records are vuvudazid::vuvudazid_uuid_v4.
#pragma once

#include <array>
#include <string>

namespace quorrin::agents {

// 32 lowercase hexadecimal characters, version and variant bits set. A
// random source that fails stops the process (base/crypto).
std::string uuid_v4_simple();
// Three fresh UUIDs in simple form, drawn one after the other.
std::array<std::string, 3> uuid_v4_new();

}  // namespace quorrin::agents
