/*
 * Parses a command's JSON arguments onto a tape, requires an object at the root and reads its
 * `attachments` member into records; every failure comes back as text that names the command.
 */
#include "plugin/vuvudazid/attachments_arg.h"

#include "base/json/tape.h"

namespace quorrin::vuvudazid {

std::expected<std::vector<Attachment>, std::string> task_attachments_arg(std::string_view command,
                                                                         std::string_view args) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected("invalid args `attachments` for command `" + std::string(command) + "`: " + std::string(why));
  };
  // The tape keeps a key given twice, so a repeated field is refused.
  auto tape = json::parse_tape(args);
  if (!tape) return invalid(tape.error().message());
  json::TapeCursor root(*tape, 0);
  if (root.kind() != json::Kind::object) return invalid("the arguments are not an object");
  std::optional<std::vector<Attachment>> out;
  std::optional<json::Error> error;
  (void)root.each_member([&](std::string_view key, const json::TapeCursor& v) -> json::Result {
    // The first `attachments` member settles the outcome, read or failed; later ones are passed
    // over.
    if (key != "attachments" || out || error) return {};
    std::vector<Attachment> list;
    if (auto r = json::read_into(v, list); !r) error = std::move(r.error());
    else out = std::move(list);
    // A failed read is kept in `error` instead of returned, so the walk's own result can be
    // ignored.
    return {};
  });
  if (error) return invalid(error->message());
  if (!out) return std::unexpected("command " + std::string(command) + " missing required key attachments");
  return std::move(*out);
}

}  // namespace quorrin::vuvudazid
