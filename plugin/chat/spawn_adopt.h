// What a resumed Claude Code session recorded about itself, and what a
// terminal agent opened in the chat takes over from it: the model and
// effort the user last ran it with from the command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::agents::chat {

struct TranscriptSettings {
  std::optional<std::string> model;       // the model the last answer came from
  std::optional<std::string> effort;
  std::optional<std::string> entrypoint;  // how the session was started ("cli", "sdk-cli", ...)
};
// The settings of the transcript's last 1 MiB; none when the file cannot be
// opened or read. A torn first or last line is skipped.
std::optional<TranscriptSettings> transcript_settings_read(const std::filesystem::path& transcript);

struct SettingsAdoption {
  std::string model;   // the alias word: "fable", "opus" or "sonnet"
  std::string effort;  // an effort word
};
// Only a borrowed terminal surface whose model the user has not chosen in
// this run, and only from a session the command line wrote.
std::optional<SettingsAdoption> chat_settings_adoption(bool borrowed, bool model_chosen,
                                                      const std::optional<TranscriptSettings>& recorded,
                                                      std::string_view stored_effort);

}  // namespace quorrin::agents::chat
