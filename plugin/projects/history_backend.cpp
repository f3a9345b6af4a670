/*
 * Searches chat history across this PC's engine and the remote hosts, and prepares a found session
 * for reopening. history_backend_select lists the engines, and history_list then asks them in
 * parallel, one detached thread each, gathering the outcomes in a shared HistoryFanIn until a
 * common deadline. A host that gave no usable answer is served from the sessions cached in
 * HistoryState, with its rows marked stale. The rows of all hosts are merged, ranked and cut to
 * the limit. Reopening talks to a single engine, but uses the same link wait and request helper.
 */
#include "plugin/projects/history_backend.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>

#include "base/text/lower.h"
#include "base/text/space.h"
#include "kit/log.h"
#include "plugin/agents/filters.h"
#include "plugin/engine_link/connection.h"
#include "plugin/engine_link/requests.h"
#include "plugin/kernel/app_state.h"
#include "plugin/projects/history_rows.h"
#include "plugin/transport/remote_paths.h"

namespace quorrin::agents {

namespace el = engine_link;
namespace vz = quorrin::vuvudazid;
namespace srv = protocol::server;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kLinkPoll = std::chrono::milliseconds(25);
// A worker counts its timeout from when it starts running, a little after the collector does. With
// a timeout of 2000 ms, a worker that starts 50 ms late may answer until 2050 ms, and the
// collector waits until 2200 ms.
constexpr auto kCollectGrace = std::chrono::milliseconds(200);

// Waits for the link until `deadline`; false when it never came up.
bool history_link_wait(el::EngineClient& c, Clock::time_point deadline) {
  // Readiness is tested before the clock, so a link that is already up passes even when the
  // deadline is over.
  for (;;) {
    if (el::engine_link_is_ready(c)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLinkPoll);
  }
}

// Never negative: a deadline that has passed leaves zero.
Clock::duration history_left(Clock::time_point deadline) {
  return std::max(Clock::duration::zero(), deadline - Clock::now());
}

// One request of the cycle: its own id and slot, sent, awaited until the
// deadline; none on a failed send or no answer.
template <class Build>
std::optional<protocol::ServerMsg> history_request(el::EngineClient& c, Clock::time_point deadline, Build build) {
  // The same id names the reply slot and goes into the message through build, which is how the
  // answer finds its way back to this request.
  std::string id = el::engine_link_history_request_id(c);
  auto answer = el::engine_link_request<protocol::ServerMsg>(c, c.history_reply_slots, id, std::nullopt, build(id),
                                                             history_left(deadline), "historyTimeout");
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

}  // namespace

std::vector<HistoryBackendEntry> history_backend_select(AppState& st) {
  std::vector<HistoryBackendEntry> hosts;
  {
    // Held only while the entries are copied out; the queries run later without it.
    std::lock_guard g(st.engine_hosts->mu);
    for (const auto& [id, client] : st.engine_hosts->clients) {
      if (!client) continue;
      const auto* remote = std::get_if<el::RemoteEndpoint>(&client->endpoint);
      if (!remote) continue;  // this PC's engine
      HistoryBackendEntry e{id, std::nullopt, client};
      // An empty root stays nullopt, so that no path prefix is built from it later.
      if (!remote->base_root.empty()) e.remote_base_root = remote->base_root;
      hosts.push_back(std::move(e));
    }
  }
  // std::map orders its keys bytewise already; kept explicit and stable.
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const HistoryBackendEntry& a, const HistoryBackendEntry& b) { return *a.host_id < *b.host_id; });
  std::vector<HistoryBackendEntry> out;
  // The local engine goes in after the sort, because the comparison dereferences host_id and this
  // entry has none. It is always first in the result.
  out.push_back(HistoryBackendEntry{std::nullopt, std::nullopt, st.engine});
  for (auto& h : hosts) out.push_back(std::move(h));
  return out;
}

// One deadline covers both the link wait and the request: with 3 s in total, a link that takes 1 s
// leaves 2 s for the answer. When the link never comes up, no answer arrives or the answer is of
// another type, the outcome keeps its initial kind, which history_list counts as offline.
HistoryQueryOutcome history_backend_query(el::EngineClient& c, const std::string& query,
                                          const std::vector<std::string>& cwd_prefixes, uint32_t limit,
                                          Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  HistoryQueryOutcome out;
  if (!history_link_wait(c, deadline)) return out;
  if (!el::engine_link_has_history(c)) {
    out.kind = HistoryQueryOutcome::unsupported;
    return out;
  }
  auto msg = history_request(c, deadline, [&](const std::string& id) {
    return protocol::ClientMsg(protocol::client::HistoryQuery{id, query, cwd_prefixes, limit});
  });
  const auto* res = msg ? std::get_if<srv::HistoryResults>(&*msg) : nullptr;
  if (!res) return out;
  if (res->error) {
    // An engine that knows the request but has no history is treated like one without the feature.
    // Other codes are logged, and the outcome keeps its initial kind.
    if (*res->error == "historyUnavailable") {
      out.kind = HistoryQueryOutcome::unsupported;
    } else {
      kit::enginelog_write_line("[vuvudazid] " + kit::enginelog_timestamp_utc() +
                                " WARN tillerd.history_query_refused code=" + *res->error);
    }
    return out;
  }
  out.kind = HistoryQueryOutcome::results;
  out.sessions = res->sessions;
  out.progress = res->progress;
  return out;
}

// Follows the same steps as history_backend_query, but a refusal is handed to the caller with its
// code instead of being logged.
HistoryReopenOutcome history_backend_prepare_reopen(el::EngineClient& c, const std::string& session_id,
                                                    const std::string& target_cwd, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  HistoryReopenOutcome out;
  if (!history_link_wait(c, deadline)) return out;
  if (!el::engine_link_has_history(c)) {
    out.kind = HistoryReopenOutcome::unsupported;
    return out;
  }
  auto msg = history_request(c, deadline, [&](const std::string& id) {
    return protocol::ClientMsg(protocol::client::HistoryPrepareReopen{id, session_id, target_cwd});
  });
  const auto* ready = msg ? std::get_if<srv::HistoryReopenReady>(&*msg) : nullptr;
  if (!ready) return out;
  if (ready->error) {
    out.kind = HistoryReopenOutcome::refused;
    out.code = *ready->error;
    return out;
  }
  out.kind = HistoryReopenOutcome::ready;
  out.branch = ready->branch;
  // An empty id in the answer means the session keeps the one that was asked for.
  out.session_id = ready->session_id.empty() ? session_id : ready->session_id;
  return out;
}

// No limit gives 50, 0 is raised to 1 and 500 is lowered to 200.
uint32_t history_effective_limit(std::optional<uint32_t> limit) {
  return std::clamp<uint32_t>(limit.value_or(50), 1, 200);
}

// Applies the query to cached sessions without an engine. The query is split at Unicode spaces and
// lowercased, so "  Fix  Login " becomes "fix" and "login".
std::vector<protocol::HistorySession> history_cached_matches(const std::vector<protocol::HistorySession>& cached,
                                                             const std::string& query) {
  std::vector<std::string> words;
  std::string_view rest = query;
  while (!rest.empty()) {
    // After this trim the next word has at least one byte, unless only spaces were left. In that
    // case rest is empty, i stays 0 and the loop ends without adding an empty word.
    rest = text::trim_unicode_space_start(rest);
    size_t i = 0;
    while (i < rest.size() && text::unicode_space_len(rest, i) == 0) ++i;
    if (i) words.push_back(text::utf8_lower(rest.substr(0, i)));
    rest.remove_prefix(i);
  }
  std::vector<protocol::HistorySession> out;
  for (const auto& s : cached) {
    // The filter works on lists, so each session is passed as a list of one, and an empty result
    // means it did not match.
    if (history_search_filter({HistorySession{s.title, s.ai_title, s.first_prompt, std::nullopt}}, words).empty())
      continue;
    protocol::HistorySession m = s;
    // The snippet belongs to the query that filled the cache, so it is dropped. A match here is
    // labelled "title" whichever of the three texts it was found in; an empty query carries no
    // label.
    m.snippet.reset();
    m.matched_in = words.empty() ? std::nullopt : std::optional<std::string>("title");
    out.push_back(std::move(m));
  }
  return out;
}

// The folders whose sessions a backend is asked for. The local engine gets its clones folders and
// the path of every project, a remote host just the clones folder under its base root. A remote
// host without a base root gets an empty list.
std::vector<std::string> history_lookup_prefixes(const vz::Vuvudazid& doc,
                                                 const std::optional<std::filesystem::path>& local_clones,
                                                 const HistoryBackendEntry& b) {
  std::vector<std::string> out;
  // Keeps the first of equal prefixes and the order in which they were added.
  auto add = [&](std::string p) {
    if (std::ranges::find(out, p) == out.end()) out.push_back(std::move(p));
  };
  if (!b.host_id) {
    if (b.remote_base_root)
      add(path_with_trailing_slash(
          transport::remote_path_join(transport::PathFlavour::Transport, *b.remote_base_root, {"clones"})));
    // The trailing slash keeps a sibling such as "clones-old" from matching "clones" as a plain
    // string prefix.
    if (local_clones) add(path_with_trailing_slash(*local_clones));
    for (const auto& p : doc.projects) add(p.path.string());
  } else if (b.remote_base_root) {
    add(path_with_trailing_slash(
        transport::remote_path_join(transport::PathFlavour::Transport, *b.remote_base_root, {"clones"})));
  }
  return out;
}

namespace {

// What the workers hand back, one slot per backend.
struct HistoryFanIn {
  std::mutex mu;
  std::condition_variable cv;
  // Indexed like the backends list. A slot stays empty until its worker has finished, and filled
  // counts the finished ones; mu guards both.
  std::vector<std::optional<HistoryQueryOutcome>> slots;
  size_t filled = 0;
};

// Lower ranks sort first. A missing value or any other text ranks last.
int history_match_rank(const std::optional<std::string>& m) {
  if (m == "title") return 0;
  if (m == "prompt") return 1;
  return 2;
}

}  // namespace

HistoryQueryResult history_list(const vz::Vuvudazid& doc, const std::optional<std::filesystem::path>& local_clones,
                                const std::vector<HistoryBackendEntry>& backends, HistoryState& state,
                                const HistoryQueryArgs& request, Clock::duration timeout) {
  const auto start = Clock::now();
  const uint32_t limit = history_effective_limit(request.limit);
  // Shared ownership, because a detached worker may still be running when history_list has
  // returned.
  auto fan = std::make_shared<HistoryFanIn>();
  fan->slots.resize(backends.size());
  for (size_t i = 0; i < backends.size(); ++i) {
    auto client = backends[i].client;
    // No worker is started, so the slot stays empty and the backend is reported as offline.
    if (!client) continue;
    auto prefixes = history_lookup_prefixes(doc, local_clones, backends[i]);
    try {
      // Everything is captured by value: a late worker must not refer to the request, the document
      // or this stack frame.
      std::thread([fan, client, i, prefixes = std::move(prefixes), query = request.query, refresh = request.refresh,
                   limit, timeout] {
        el::detail::set_thread_name("history-query");
        // The result is ignored, so the query is made even when the refresh fails.
        if (refresh) (void)el::engine_link_history_refresh(*client);
        auto outcome = history_backend_query(*client, query, prefixes, limit, timeout);
        std::lock_guard g(fan->mu);
        fan->slots[i] = std::move(outcome);
        ++fan->filled;
        fan->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // The backend counts as not answered.
    }
  }
  std::vector<std::optional<HistoryQueryOutcome>> got;
  {
    std::unique_lock g(fan->mu);
    // Returns as soon as every slot is filled, otherwise at the deadline with whatever has
    // arrived.
    fan->cv.wait_until(g, start + timeout + kCollectGrace, [&] { return fan->filled == backends.size(); });
    // Late answers land in the emptied shared slots and are dropped.
    got = std::move(fan->slots);
    // The vector was moved from, so it is given its full size again; without that a late worker
    // would write to slots[i] past the end.
    fan->slots.assign(backends.size(), std::nullopt);
  }

  HistoryQueryResult out;
  size_t offline = 0, unsupported = 0;
  for (size_t i = 0; i < backends.size(); ++i) {
    const auto& b = backends[i];
    HistoryHostContext ctx;
    ctx.host_id = b.host_id;
    if (b.remote_base_root) ctx.remote_base_root = std::filesystem::path(*b.remote_base_root);
    // The local clones folder means nothing on another host, so it is passed for this PC's engine
    // alone.
    ctx.local_clones = b.host_id ? std::nullopt : local_clones;
    HistoryHost host;
    host.host_id = b.host_id;
    auto& slot = got[i];
    std::vector<protocol::HistorySession> sessions;
    bool stale = false, answered = false;
    if (slot && slot->kind == HistoryQueryOutcome::results) {
      // The rows are built from the answer, which then moves into the cache.
      answered = true;
      sessions = std::move(slot->sessions);
      host.state = slot->progress.building ? "building" : "ok";
      host.indexed_files = slot->progress.indexed_files;
      host.total_files = slot->progress.total_files;
    } else if (slot && slot->kind == HistoryQueryOutcome::unsupported) {
      host.state = "unsupported";
      ++unsupported;
    } else {
      host.state = "offline";
      ++offline;
      // No usable answer: sessions remembered from the host's last answer stand in, filtered by
      // the present query. An unsupported host skips this and yields no rows.
      stale = true;
      std::lock_guard g(state.mu);
      if (auto it = state.cache.find(b.host_id); it != state.cache.end())
        sessions = history_cached_matches(it->second, request.query);
    }
    for (const auto& s : sessions)
      if (auto row = history_row_build(doc, ctx, s, stale)) out.rows.push_back(std::move(*row));
    if (answered) {
      std::lock_guard g(state.mu);
      // Replaces what was cached for this host, so the cache holds the sessions of its last
      // answer, not its whole history. The move has to come after the rows are built from the same
      // sessions.
      state.cache[b.host_id] = std::move(sessions);
    }
    out.hosts.push_back(std::move(host));
  }
  // Match rank comes first, then the current project, then the newest last_at. A title match in
  // another project therefore precedes a prompt match in the current one. The sort is stable, so
  // full ties keep the backend order with this PC first.
  std::stable_sort(out.rows.begin(), out.rows.end(), [&](const HistoryRow& a, const HistoryRow& b) {
    int ra = history_match_rank(a.matched_in), rb = history_match_rank(b.matched_in);
    if (ra != rb) return ra < rb;
    if (request.current_project_id) {
      bool ha = a.project_id == request.current_project_id, hb = b.project_id == request.current_project_id;
      if (ha != hb) return ha;
    }
    return a.last_at > b.last_at;
  });
  // Each backend was asked with the full limit, since the best rows may all come from one host.
  // Three hosts with 50 rows each give 150, cut to 50 here after ranking.
  if (out.rows.size() > limit) out.rows.resize(limit);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  kit::enginelog_write_line("[vuvudazid] " + kit::enginelog_timestamp_utc() +
                            " INFO tillerd.history_query_fanout hosts=" + std::to_string(backends.size()) +
                            " rows=" + std::to_string(out.rows.size()) + " offline=" + std::to_string(offline) +
                            " unsupported=" + std::to_string(unsupported) + " duration_ms=" + std::to_string(ms));
  return out;
}

}  // namespace quorrin::agents
