// Installs the commands of dropped and pasted files on this PC.
//
// Dropped and pasted pictures (`plugin/terminal/paste_commands`,
// `plugin/agents/paste_images`, `plugin/agents/dropped_files`): a dropped
// file is read through one descriptor, only when it is a regular file and
// never past 26,214,401 bytes; a picture over 2576 px (PNG or BMP, at most
// 64,000,000 pixels) is scaled and sent as PNG when that is shorter,
// thumbnails the same at 384 px. An attached picture is decoded once for both
// (`paste_image_with_thumbnail`: the thumbnail is made from the pixels in
// hand, the same bytes the two steps made), and pictures go back to the page
// as an array of numbers written straight as JSON text (`Call::json_answer`),
// never as a JSON value per byte. A host agent's picture
// (`upload_remote_paste_file`, `save_remote_clipboard_image`) is written by
// `remote_paste_write_task` in the host's queue of `HostState::host_workers`
// (a host that hangs holds up only its own pastes; a job that throws is
// "remote paste upload task failed to join: …"), through
// `transport_write_file_under`: one bash run on the host enters the clone,
// `.git` and `quorrin-pasted-images` one by one, refusing each that is a
// link, checks that the folder it holds is the one under the clone's real
// path, and writes `<32 hex>.<ext>` there (a temporary name, 0644, renamed),
// so a link put in place later does not move the write.
#pragma once

namespace quorrin::agents {
class Dispatcher;
void paste_commands_install(Dispatcher& d);
}  // namespace quorrin::agents
