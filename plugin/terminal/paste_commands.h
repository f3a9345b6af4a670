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
// `transport_write_file`: `<clone>/.git/quorrin-pasted-images/<32 hex>.<ext>`,
// its folder made when missing, the file written under a temporary name,
// 0644, and renamed.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json/fields.h"

namespace quorrin::agents {
class Dispatcher;
void paste_commands_install(Dispatcher& d);

// A picture's bytes as they were read, one char a byte, written as the
// array of numbers the page reads (`page_as`): straight into the answer's
// text, since a JSON value per byte would cost the picture's size many
// times over.
struct ByteList {
  using page_as = std::vector<uint8_t>;
  std::string bytes;
};

template <class S>
void json_write(S& s, const ByteList& b) {
  s.put('[');
  char d[3];
  for (size_t i = 0; i < b.bytes.size(); ++i) {
    if (i) s.put(',');
    unsigned v = static_cast<unsigned char>(b.bytes[i]);
    int n = 0;
    do {
      d[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) s.put(d[--n]);
  }
  s.put(']');
}

// read_dropped_image's answer.
struct DroppedImage {
  ByteList bytes;
  std::string filename;
};
constexpr auto json_record(std::type_identity<DroppedImage>) {
  using namespace json;
  return record<DroppedImage>("dropped image", field("bytes", &DroppedImage::bytes),
                              field("filename", &DroppedImage::filename));
}

// attach_dropped_image's answer: the picture went to the agent's engine,
// its thumbnail comes back.
struct AttachedImageAnswer {
  std::string filename;
  ByteList thumbnail;
};
constexpr auto json_record(std::type_identity<AttachedImageAnswer>) {
  using namespace json;
  return record<AttachedImageAnswer>("attached image", field("filename", &AttachedImageAnswer::filename),
                               field("thumbnail", &AttachedImageAnswer::thumbnail));
}

}  // namespace quorrin::agents
