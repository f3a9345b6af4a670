// The processes that hold files in an agent's clone on this machine (their
// working folder or an open file inside it), and stopping them when the
// user asks: only a process that is a holder now and started when the page
// saw it is signalled, never this app.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/lifecycle/removal.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents {

namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

struct Holder {
  uint32_t pid = 0;
  uint64_t start = 0;
  std::string command;
};

std::optional<uint64_t> holder_start_of(uint32_t pid) {
  // A process that ends while it is read fails the read (a stream would
  // throw here); it reads as an empty line.
  const std::string stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or(std::string());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields after the name: state is the 3rd of the line; starttime the 22nd.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
    if (i == 22) return std::stoull(field);
  }
  return std::nullopt;
}

// Alive and not a zombie waiting for its parent.
bool holder_alive(uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A process that ends while it is read fails the read (a stream would
  // throw here); it reads as an empty line.
  const std::string stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or(std::string());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool holder_link_inside(const std::string& link, const std::vector<std::string>& roots,
                        const std::vector<Siblings>& siblings) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string t(buf, static_cast<size_t>(n));
  auto under = [&](const std::string& r) { return t == r || (t.starts_with(r) && t.size() > r.size() && t[r.size()] == '/'); };
  for (const auto& r : roots)
    if (under(r)) return true;
  for (const auto& s : siblings) {
    std::string head = s.dir + "/" + s.prefix;
    if (t.starts_with(head)) return true;
  }
  return false;
}

// None when the process table cannot be read: "nobody holds it" would be a
// guess.
std::optional<std::vector<Holder>> holders_of(const Footprint& f) {
  std::vector<std::string> roots;
  for (const auto& r : f.roots) {
    std::error_code ec;
    auto c = stdfs::weakly_canonical(r.path, ec);
    roots.push_back(ec ? r.path : c.string());
  }
  std::vector<Holder> out;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  while (auto* e = ::readdir(proc)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    uint32_t pid = static_cast<uint32_t>(std::stoul(name));
    if (pid == self) continue;
    std::string base = "/proc/" + name;
    bool in = holder_link_inside(base + "/cwd", roots, f.siblings);
    if (!in)
      if (DIR* fds = ::opendir((base + "/fd").c_str())) {
        while (auto* d = ::readdir(fds))
          if (d->d_name[0] != '.' && holder_link_inside(base + "/fd/" + d->d_name, roots, f.siblings)) {
            in = true;
            break;
          }
        ::closedir(fds);
      }
    if (!in) continue;
    auto start = holder_start_of(pid);
    if (!start) continue;
    std::ifstream c(base + "/comm");
    std::string comm;
    std::getline(c, comm);
    out.push_back({pid, *start, comm});
  }
  ::closedir(proc);
  return out;
}

// The footprint to scan: a clone of this machine; none for an agent in
// place, on a host or without a clone.
std::expected<std::optional<Footprint>, std::string> agent_folder_footprint(AppState& st, std::string_view project_id,
                                                                            std::string_view agent_id) {
  auto snap = removal_snapshot_load(st, project_id, agent_id);
  if (!snap) return std::unexpected(snap.error());
  if (snap->in_place || snap->remote || !snap->clone_folder) return std::optional<Footprint>();
  return std::optional<Footprint>(cleanup_target_for_local_clone(*snap->clone_folder));
}

// The page names a holder by its pid and start time as listed: the start
// time is a text (so it survives any number type on the way).
struct HolderShown {
  uint32_t pid = 0;
  std::string start;
  std::string command;
  bool leftover = false;
};
constexpr auto json_record(std::type_identity<HolderShown>) {
  return json::record<HolderShown>("holder", json::field("pid", &HolderShown::pid),
                                   json::field("start", &HolderShown::start),
                                   json::field("command", &HolderShown::command),
                                   json::field("leftover", &HolderShown::leftover));
}
std::vector<HolderShown> holders_shown(const std::vector<Holder>& hs) {
  std::vector<HolderShown> out;
  for (const auto& h : hs) out.push_back(HolderShown{h.pid, std::to_string(h.start), h.command, false});
  return out;
}
// What a stop signalled, and who holds the folder after it.
struct HoldersStopped {
  uint64_t signalled = 0;
  std::vector<HolderShown> remaining;
};
constexpr auto json_record(std::type_identity<HoldersStopped>) {
  return json::record<HoldersStopped>("holders stopped", json::field("signalled", &HoldersStopped::signalled),
                                      json::field("remaining", &HoldersStopped::remaining));
}

CommandResult agent_folder_holders_command(const Call& c, ProjectAgentArgs a) {
  auto f = agent_folder_footprint(c.state, a.project_id, a.agent_id);
  if (!f) return std::unexpected(f.error());
  if (!*f) return bj::array{};
  auto holders = holders_of(**f);
  if (!holders) return std::unexpected(std::string("folderScanIncomplete"));
  return answer_value(holders_shown(*holders));
}

struct StopHoldersArgs {
  std::string project_id;
  std::string agent_id;
  bj::value holders;  // the dispatcher checked it is a list of objects
};
constexpr auto json_record(std::type_identity<StopHoldersArgs>) {
  return json::record<StopHoldersArgs>("agent_stop_folder_holders", json::field("projectId", &StopHoldersArgs::project_id),
                                       json::field("agentId", &StopHoldersArgs::agent_id),
                                       arg_field(json::field("holders", &StopHoldersArgs::holders), ArgKind::Holders));
}

CommandResult agent_stop_folder_holders_command(const Call& c, StopHoldersArgs a) {
  // Each reference: a pid that is an unsigned 32-bit number and a start
  // text, checked before the document is looked at.
  struct Ref {
    uint64_t pid;
    std::string start;
  };
  std::vector<Ref> refs;
  for (const auto& v : a.holders.as_array()) {
    const auto& o = v.as_object();
    const auto& p = o.at("pid");
    const auto& st = o.at("start");
    bool pid_ok = (p.is_uint64() || (p.is_int64() && p.as_int64() >= 0)) && p.to_number<uint64_t>() <= UINT32_MAX;
    if (!pid_ok || !st.is_string())
      return std::unexpected(platform::shell::arg_invalid(c.spec.name, "holders", "expected {pid: u32, start: string}"));
    refs.push_back({p.to_number<uint64_t>(), std::string(st.as_string())});
  }
  auto f = agent_folder_footprint(c.state, a.project_id, a.agent_id);
  if (!f) return std::unexpected(f.error());
  if (!*f) return answer_value(HoldersStopped{});
  auto scanned = holders_of(**f);
  if (!scanned) return std::unexpected(std::string("folderScanIncomplete"));
  const auto& now = *scanned;
  std::vector<uint32_t> signalled;
  for (const auto& r : refs) {
    const uint64_t pid = r.pid;
    const std::string& start = r.start;
    // Only a process that holds the folder now and is the one the page saw.
    for (const auto& h : now)
      if (h.pid == pid && std::to_string(h.start) == start && h.pid > 1) {
        ::kill(static_cast<pid_t>(h.pid), SIGTERM);
        signalled.push_back(h.pid);
      }
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (uint32_t pid : signalled) {
    while (holder_alive(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (holder_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  auto after = holders_of(**f);
  if (!after) return std::unexpected(std::string("folderScanIncomplete"));
  return answer_value(HoldersStopped{signalled.size(), holders_shown(*after)});
}

}  // namespace

void folder_holder_commands_install(Dispatcher& d) {
  d.declare<ProjectAgentArgs>("agent_folder_holders", RunOn::AsyncBlocking, agent_folder_holders_command).returns<std::vector<HolderShown>>();
  d.declare<StopHoldersArgs>("agent_stop_folder_holders", RunOn::AsyncBlocking, agent_stop_folder_holders_command).returns<HoldersStopped>();
}

}  // namespace quorrin::agents
