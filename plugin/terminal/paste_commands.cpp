// The commands of a dropped or pasted file on this PC: its stat, a dropped
// image prepared for the page or sent to the agent's engine as an upload,
// and an attachment's thumbnail. Each runs on the blocking pool (the
// dispatcher's table says so): they read the disk and decode pictures.
#include "plugin/terminal/paste_commands.h"

#include <boost/json.hpp>

#include <chrono>

#include "base/crypto/crypto.h"
#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/agents/dropped_files.h"
#include "plugin/agents/images.h"
#include "plugin/agents/paste_images.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/chat/attachments.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_workers.h"
#include "plugin/transport/transport.h"
#include "plugin/terminal/terminal_state.h"
#include "plugin/hosts/host_state.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents {

namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

// The desktop build runs on Windows, where HEIC pictures cannot be read.
constexpr AppPlatform kPastePlatform = AppPlatform::windows;

struct LocalPathArgs {
  std::string local_path;
};
// Chosen by overload on the type tag, so an argument struct needs its own json_record before a
// command can be declared with it.
constexpr auto json_record(std::type_identity<LocalPathArgs>) {
  return json::record<LocalPathArgs>("local path", path_arg(json::field("localPath", &LocalPathArgs::local_path)));
}

struct AttachDroppedArgs {
  std::string agent_id;
  std::string local_path;
  std::string upload_id;
};
constexpr auto json_record(std::type_identity<AttachDroppedArgs>) {
  return json::record<AttachDroppedArgs>("attach_dropped_image", json::field("agentId", &AttachDroppedArgs::agent_id),
                                         path_arg(json::field("localPath", &AttachDroppedArgs::local_path)),
                                         json::field("uploadId", &AttachDroppedArgs::upload_id));
}

// The answer's text, written once into room for a byte list of `bytes`
// numbers ("255," at most each), beside the picture it is written from.
template <class T>
CommandResult answer_written(const Call& c, const T& answer, size_t bytes) {
  // For 1000 bytes this reserves 4512 characters: 4000 for the numbers and 512 for the names and
  // brackets around them.
  std::string out;
  out.reserve(bytes * 4 + 512);
  json::append_json(out, answer);
  *c.json_answer = std::move(out);
  // The null is not the answer: the text has already been handed over through c.json_answer.
  return nullptr;
}

// Holds copies only, so it stays valid after the document's lock is released.
struct PasteTarget {
  std::string host_id;
  transport::HostTransport transport;
  std::string host_label;
  std::string clone_path;
};

// Where a remote agent's pasted picture goes: its host's transport and its
// clone there, copied out under the document's lock.
std::expected<PasteTarget, std::string> paste_target_resolve(AppState& st, std::string_view agent_id) {
  std::optional<vuvudazid::Host> host;
  std::string clone;
  {
    auto& cell = st.vuvudazid->document;
    // The agent pointer found below points into the document and may be used only while this lock
    // is held; the clone path and the host are therefore copied out before the block ends.
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
    const vuvudazid::Agent* agent = vuvudazid::agent_find(cell.doc, agent_id);
    if (!agent) return std::unexpected(std::string("agent not attached"));
    // The checks go from the agent to its host, so the error names the first thing lacking: a
    // local agent is reported as not remote before its clone is looked at.
    if (!agent->host_id) return std::unexpected(std::string("image paste target is not a remote agent"));
    if (!agent->clone_path) return std::unexpected(std::string("remote agent has no on-box clone yet"));
    clone = agent->clone_path->string();
    for (const auto& h : cell.doc.hosts)
      if (h.id == *agent->host_id) {
        host = h;
        break;
      }
    if (!host) return std::unexpected(std::string("host not found for remote agent"));
  }
  // Resolved from the copied host after the lock is released, so other users of the document do
  // not wait for it.
  auto t = transport::host_target_resolve(*host);
  if (!t) return std::unexpected(t.error());
  return PasteTarget{host->id, transport::HostTransport{t->ssh}, host->label, clone};
}

// The name a prepared picture travels under: the dropped file's stem and
// the prepared bytes' extension.
std::string prepared_name(const stdfs::path& path, std::string_view ext) {
  std::string name = path.filename().string();
  // Cuts at the last dot: "a.b.heic" with "png" gives "a.b.png". A name without a dot is kept
  // whole, because rfind then returns npos, so "photo" gives "photo.png".
  return name.substr(0, name.rfind('.')) + "." + std::string(ext);
}

// Unlike the image commands it does not check the file's type, so other files can be asked about
// too.
CommandResult stat_dropped_file_command(const Call&, LocalPathArgs a) {
  auto s = dropped_file_stat(a.local_path);
  if (!s) return std::unexpected(s.error());
  return answer_value(*s);
}

CommandResult read_dropped_image_command(const Call& c, LocalPathArgs a) {
  // The check comes before the load, so a refused file is never decoded; the extension it returns
  // tells the loader what to expect.
  auto ext = paste_file_check(a.local_path, kPastePlatform);
  if (!ext) return std::unexpected(ext.error());
  auto img = dropped_image_load(a.local_path, *ext);
  if (!img) return std::unexpected(img.error());
  const DroppedImage answer{{std::move(img->bytes)}, prepared_name(a.local_path, img->ext)};
  // The size is taken from answer, because the bytes have been moved out of img by now.
  return answer_written(c, answer, answer.bytes.bytes.size());
}

CommandResult attach_dropped_image_command(const Call& c, AttachDroppedArgs a) {
  // The cheapest check comes first: a bad id is refused before the disk is read.
  if (!chat::client_id_valid(a.upload_id)) return std::unexpected(std::string("not a valid upload id"));
  auto ext = paste_file_check(a.local_path, kPastePlatform);
  if (!ext) return std::unexpected(ext.error());
  auto loaded = dropped_image_attach_load(a.local_path, *ext);
  if (!loaded) return std::unexpected(loaded.error());
  const std::string filename = prepared_name(a.local_path, loaded->image.ext);
  // A returned value means failure here, the reverse of the expected results above. The full
  // picture is moved into the upload, so from this point only the thumbnail is left in loaded.
  if (auto err = chat::chat_upload_execute(c.state, a.agent_id, filename, a.upload_id, std::move(loaded->image.bytes)))
    return std::unexpected(err->chain());
  // Built only after the upload has succeeded, so the page gets no thumbnail for a picture the
  // engine did not take. The name is the same one the upload used.
  const AttachedImageAnswer answer{filename, {std::move(loaded->thumbnail)}};
  return answer_written(c, answer, answer.thumbnail.bytes.size());
}

CommandResult read_attachment_thumbnail_command(const Call& c, LocalPathArgs a) {
  // Only the name's extension is tested and the value is not needed further;
  // attachment_thumbnail_load gets nothing but the path.
  if (!image_file_extension(a.local_path)) return std::unexpected(std::string("dropped file is not a supported image"));
  auto thumb = attachment_thumbnail_load(a.local_path);
  if (!thumb) return std::unexpected(thumb.error());
  const ByteList answer{std::move(*thumb)};
  return answer_written(c, answer, answer.bytes.size());
}

struct AgentPathArgs {
  std::string agent_id;
  std::string local_path;
};
constexpr auto json_record(std::type_identity<AgentPathArgs>) {
  return json::record<AgentPathArgs>("agent file", json::field("agentId", &AgentPathArgs::agent_id),
                                     path_arg(json::field("localPath", &AgentPathArgs::local_path)));
}

// The shared last step of both remote paste commands: checks the size, finds the agent's host and
// clone, writes the bytes there under a random name and answers with the path on the host. The
// picture is taken by value because its bytes are moved into the write task.
CommandResult remote_paste_upload(AppState& st, const std::string& agent_id, const std::string& ext, PreparedImage img) {
  // Noted now because the bytes are moved away before the log line needs their count.
  const size_t n = img.bytes.size();
  if (n == 0) return std::unexpected(std::string("no image data to paste"));
  // A picture of exactly kPasteSizeLimit bytes still passes. Both size checks run before the
  // document is locked.
  if (n > kPasteSizeLimit) return std::unexpected(std::string("image exceeds the remote-paste size limit"));
  auto target = paste_target_resolve(st, agent_id);
  if (!target) return std::unexpected(target.error());
  // A fresh random name for every paste keeps two pastes into the same clone from writing to the
  // same file.
  std::array<uint8_t, 16> id{};
  crypto::random_bytes(id);
  // Sets the version and variant bits of a random UUID (version 4). The high half of byte 6
  // becomes 4, so 0xab turns into 0x4b, and the top two bits of byte 8 become 10, so 0xff turns
  // into 0xbf.
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  // Two digits per byte, high half first, make 32 lowercase hex digits with no dashes.
  for (uint8_t b : id) name += {kHex[b >> 4], kHex[b & 15]};
  const std::string path = remote_paste_image_path(target->clone_path, name, ext);
  const auto t0 = std::chrono::steady_clock::now();
  // The write is handed to the host's workers and this thread waits for its result, so the path is
  // returned only after the write has reported success.
  auto w = transport::remote_paste_await(transport::remote_paste_write_task(
      st.get<HostState>().host_workers, target->host_id, target->transport, path, std::move(img.bytes)));
  if (!w) return std::unexpected(w.error());
  const auto d = std::chrono::steady_clock::now() - t0;
  const int64_t upload_ms = d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Logged only for a finished upload; the refusals and failures above return before it.
  kit::info("remote_paste.image")
      .kv("agent_id", agent_id)
      .kv("bytes", n)
      .kv("ext", paste_image_ext_sanitise(ext))
      .kv("src_w", img.src_w)
      .kv("src_h", img.src_h)
      .kv("scaled", img.scaled ? "true" : "false")
      .kv("profile", "release")
      .kv("clip_ms", img.timings.clip_ms)
      .kv("scale_ms", img.timings.scale_ms)
      .kv("encode_ms", img.timings.encode_ms)
      .kv("transcode_ms", img.timings.transcode_ms)
      .kv("upload_ms", upload_ms);
  return bj::value(path);
}

CommandResult save_remote_clipboard_image_command(const Call& c, AgentIdArgs a) {
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<platform::shell::ClipboardPicture> pic;
  // The clipboard reader is a callable that may be unset. Without one pic stays empty and the
  // command goes on as if the clipboard held no picture.
  if (c.state.get<TerminalState>().clipboard_picture) pic = c.state.get<TerminalState>().clipboard_picture();
  const auto d = std::chrono::steady_clock::now() - t0;
  const uint64_t clip_ms = d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  // Starts as an error and is replaced only if a picture was read, so clipboard_image_from handles
  // both cases and words the error the page sees.
  std::expected<ClipboardPicture, std::string> picture = std::unexpected(std::string("no picture"));
  if (pic) picture = ClipboardPicture{pic->width, pic->height, pic->rgba};
  auto clip = clipboard_image_from(picture, clip_ms);
  if (!clip) return std::unexpected(clip.error());
  // Brings the clipboard picture into the same shape as a loaded file, so that one upload function
  // serves both. The bytes are PNG already, which is why the extension is fixed.
  PreparedImage img;
  img.bytes = std::move(clip->png);
  img.ext = "png";
  img.timings = clip->timings;
  img.src_w = clip->src_w;
  img.src_h = clip->src_h;
  img.scaled = clip->scaled;
  return remote_paste_upload(c.state, a.agent_id, "png", std::move(img));
}

CommandResult upload_remote_paste_file_command(const Call& c, AgentPathArgs a) {
  auto ext = paste_file_check(a.local_path, kPastePlatform);
  if (!ext) return std::unexpected(ext.error());
  auto img = dropped_image_load(a.local_path, *ext);
  if (!img) return std::unexpected(img.error());
  // Copied out first because remote_paste_upload takes the extension by reference and the picture
  // by value. Passing img->ext itself would leave that reference on a string the move has emptied.
  const std::string prepared_ext = img->ext;
  return remote_paste_upload(c.state, a.agent_id, prepared_ext, std::move(*img));
}

}  // namespace

// The template argument selects the json_record that reads a command's arguments. The type in
// returns is what the page receives, also for the commands that write their text themselves and
// return null.
void paste_commands_install(Dispatcher& d) {
  d.declare<LocalPathArgs>("stat_dropped_file", RunOn::AsyncBlocking, stat_dropped_file_command).returns<DroppedFileStat>();
  d.declare<LocalPathArgs>("read_dropped_image", RunOn::AsyncBlocking, read_dropped_image_command)
      .returns<DroppedImage>();
  d.declare<AttachDroppedArgs>("attach_dropped_image", RunOn::AsyncBlocking, attach_dropped_image_command)
      .returns<AttachedImageAnswer>();
  d.declare<LocalPathArgs>("read_attachment_thumbnail", RunOn::AsyncBlocking, read_attachment_thumbnail_command)
      .returns<ByteList>();
  d.declare<AgentIdArgs>("save_remote_clipboard_image", RunOn::AsyncBlocking, save_remote_clipboard_image_command).returns<std::string>();
  d.declare<AgentPathArgs>("upload_remote_paste_file", RunOn::AsyncBlocking, upload_remote_paste_file_command).returns<std::string>();
}

}  // namespace quorrin::agents
