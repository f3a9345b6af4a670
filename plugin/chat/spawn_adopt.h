// What a resumed Claude Code session recorded about itself, and what a
// terminal agent opened in the chat takes over from it: the model and
// effort the user last ran it with from the command line.
//
// A terminal agent opened in the chat (`uiMode` terminal, the surface
// borrowed) resuming a Claude Code session of this PC takes over the model
// and effort that session ran with (`spawn_adopt`):
// `transcript_settings_read` reads the last 1 MiB of the transcript (a cut
// first line and a torn last one skipped; the last assistant record's
// `message.model`, the last `effort` and `entrypoint`), and only a session
// the command line wrote (entrypoint "cli") whose model names "fable", "opus"
// or "sonnet" (first match in that order) is adopted, unless the user chose
// the model in this run (`ChatState::model_choices`, filled by
// `gui_set_model`); the effort is the transcript's when it is one of the five
// levels, else the stored one ("gui.settings_adopted ... source=transcript").
// The launch runs with them, the answer carries them as `model` and `effort`,
// and once the spawn is out the record is converted (`uiMode` gui, the
// resumed session in the history, the adopted model and effort;
// "gui.converted_on_open ... session=resumable|fresh", a failure
// "gui.convert_failed" and the session keeps running). The spawn then stores
// the launch's browser MCP token for the agent, or drops an older one when
// the launch has none.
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
