// Who made a staging folder (a copy being built beside its clone, a folder
// moved aside to be deleted), named as the engine's children ledger names a
// process: its pid, its start in clock ticks since boot and the boot's id,
// in a file beside the folder, "<folder>.maker" ("<pid> <ticks> <boot>\n").
// The sweeps judge the folder by that alone: process ids come round again,
// and a folder's wall-clock time says nothing of a process's start once the
// clock has stepped. The hosts' and the distribution's scripts write and
// read the same file (`quorrin_maker_mark`, `quorrin_maker_gone`,
// plugin/remote_seed/script.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::clone {

struct StagingMaker {
  uint32_t pid = 0;
  uint64_t start_ticks = 0;
  std::string boot;
  bool operator==(const StagingMaker&) const = default;
};

// The record's file beside `folder`.
std::filesystem::path staging_maker_path(const std::filesystem::path& folder);
std::string staging_maker_text(const StagingMaker& m);
// None for a text that is not one record.
std::optional<StagingMaker> staging_maker_parse(std::string_view text);
// This process; none when /proc does not tell its start or the boot.
std::optional<StagingMaker> staging_maker_self();

// Writes this process's record beside `folder`, before the folder is made;
// false when it could not be written (the folder then has no maker named).
bool staging_maker_write(const std::filesystem::path& folder);
// Removes the record beside `folder` (its folder gone or published).
void staging_maker_remove(const std::filesystem::path& folder);

// The folder's maker by its record: alive (the same boot, the pid's process
// started at the recorded tick and is no zombie), gone (another boot, the
// pid ended or waits to be reaped, or it is a later process that took the
// number), or none when there is no record to read (the file is opened
// without following a link or waiting on a FIFO, and only a regular file of
// a record's size is read: anything else is none).
enum class MakerState : uint8_t { alive, gone };
std::optional<MakerState> staging_maker_state(const std::filesystem::path& folder);

}  // namespace quorrin::clone
