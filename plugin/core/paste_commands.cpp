// The commands of a dropped or pasted file on this PC: its stat, a dropped
// image prepared for the page or sent to the agent's engine as an upload,
// and an attachment's thumbnail. Each runs on the blocking pool (the
// dispatcher's table says so): they read the disk and decode pictures.
#include "plugin/core/paste_commands.h"

#include <boost/json.hpp>

#include "plugin/agents/dropped_files.h"
#include "plugin/agents/images.h"
#include "plugin/agents/paste_images.h"
#include "plugin/core/dispatcher.h"
#include "plugin/core/typed_args.h"
#include "plugin/gui/attachments.h"
#include "plugin/gui/gui_host.h"

namespace quorrin::agents {

namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

// The desktop build runs on Windows, where HEIC pictures cannot be read.
constexpr AppPlatform kPastePlatform = AppPlatform::windows;

struct LocalPathArgs {
  std::string local_path;
};
constexpr auto json_record(std::type_identity<LocalPathArgs>) {
  return json::record<LocalPathArgs>("local path", json::field("localPath", &LocalPathArgs::local_path));
}

struct AttachDroppedArgs {
  std::string agent_id;
  std::string local_path;
  std::string upload_id;
};
constexpr auto json_record(std::type_identity<AttachDroppedArgs>) {
  return json::record<AttachDroppedArgs>("attach_dropped_image", json::field("agentId", &AttachDroppedArgs::agent_id),
                                         json::field("localPath", &AttachDroppedArgs::local_path),
                                         json::field("uploadId", &AttachDroppedArgs::upload_id));
}

bj::array byte_list(std::string_view bytes) {
  bj::array out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) out.emplace_back(static_cast<uint64_t>(b));
  return out;
}

// The name a prepared picture travels under: the dropped file's stem and
// the prepared bytes' extension.
std::string prepared_name(const stdfs::path& path, std::string_view ext) {
  std::string name = path.filename().string();
  return name.substr(0, name.rfind('.')) + "." + std::string(ext);
}

CommandResult stat_dropped_file_command(const Call&, LocalPathArgs a) {
  auto s = dropped_file_stat(a.local_path);
  if (!s) return std::unexpected(s.error());
  return bj::object{{"size", s->size}, {"isDir", s->is_dir}};
}

CommandResult read_dropped_image_command(const Call&, LocalPathArgs a) {
  auto ext = paste_file_check(a.local_path, kPastePlatform);
  if (!ext) return std::unexpected(ext.error());
  auto img = dropped_image_load(a.local_path, *ext);
  if (!img) return std::unexpected(img.error());
  bj::object out;
  out["bytes"] = byte_list(img->bytes);
  out["filename"] = prepared_name(a.local_path, img->ext);
  return out;
}

CommandResult attach_dropped_image_command(const Call& c, AttachDroppedArgs a) {
  if (!gui::client_id_valid(a.upload_id)) return std::unexpected(std::string("not a valid upload id"));
  auto ext = paste_file_check(a.local_path, kPastePlatform);
  if (!ext) return std::unexpected(ext.error());
  auto loaded = dropped_image_attach_load(a.local_path, *ext);
  if (!loaded) return std::unexpected(loaded.error());
  const std::string filename = prepared_name(a.local_path, loaded->image.ext);
  if (auto err = gui::gui_upload_execute(c.state, a.agent_id, filename, a.upload_id, std::move(loaded->image.bytes)))
    return std::unexpected(*err);
  bj::object out;
  out["filename"] = filename;
  out["thumbnail"] = byte_list(loaded->thumbnail);
  return out;
}

CommandResult read_attachment_thumbnail_command(const Call&, LocalPathArgs a) {
  if (!image_file_extension(a.local_path)) return std::unexpected(std::string("dropped file is not a supported image"));
  auto thumb = attachment_thumbnail_load(a.local_path);
  if (!thumb) return std::unexpected(thumb.error());
  return byte_list(*thumb);
}

}  // namespace

void paste_commands_install(Dispatcher& d) {
  d.set_handler("stat_dropped_file", typed<LocalPathArgs>(stat_dropped_file_command));
  d.set_handler("read_dropped_image", typed<LocalPathArgs>(read_dropped_image_command));
  d.set_handler("attach_dropped_image", typed<AttachDroppedArgs>(attach_dropped_image_command));
  d.set_handler("read_attachment_thumbnail", typed<LocalPathArgs>(read_attachment_thumbnail_command));
}

}  // namespace quorrin::agents
