// The local process table, read with the system ps, and the descendants of
// some processes in it, so a harness's whole process tree can be swept.
// The parse, the walk and the merge are the engine's (engine/fleet), shared.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/fleet/proctree.h"

namespace quorrin::proc {

using ProcessRecord = fleet::ProcRow;

// ps -A -o pid=,ppid=,pgid=,lstart= under LC_ALL=C, stdin the null device,
// bounded by the kit's runner. `ps_program` is for tests.
std::expected<std::vector<ProcessRecord>, std::string> proctree_read(const std::string& ps_program = "ps");
// The descendants of the roots (the roots themselves not included) by the
// engine's one walk (`fleet::proc_descendants`: pid order, 64 generations);
// empty when the table cannot be read.
std::vector<ProcessRecord> proctree_children(const std::vector<uint32_t>& roots, const std::string& ps_program = "ps");

}  // namespace quorrin::proc
