/*
 * Turns the time points gathered during a launch into one log line of step durations.
 * spawn_timeline_spawned takes the agent's entry out of the shared table, fills in a missing
 * session time and prints what spawn_timeline_log builds.
 */
#include "plugin/chat/spawn_timeline.h"

#include <cstdio>

#include "plugin/vuvudazid/launch.h"
#include "plugin/agent_place/place_state.h"

namespace quorrin::agents::chat {

std::string spawn_timeline_log(std::string_view agent_id, const SpawnTimeline& t, Clock::time_point now) {
  using vuvudazid::vuvudazid_spawn_timeline_ms;
  std::optional<Clock::time_point> from = t.attach_begin_at;
  // The total starts at whichever came first. With the session up at 400 ms, the attach begun at
  // 1000 ms and now at 1500 ms, it is 1100 ms, not 500.
  if (t.session_up_at && (!from || *t.session_up_at < *from)) from = t.session_up_at;
  std::string total = from ? vuvudazid_spawn_timeline_ms(from, now) : std::string("0");
  std::string s = "[vuvudazid] INFO spawn_timeline agent=" + std::string(agent_id);
  s += " remote=" + std::string(t.remote ? "true" : "false");
  s += " first_launch=" + std::string(t.first_launch ? "true" : "false");
  s += " create_to_attach_ms=" + vuvudazid_spawn_timeline_ms(t.created_at, t.attach_begin_at);
  s += " clone_wait_ms=" + vuvudazid_spawn_timeline_ms(t.attach_begin_at, t.prepared_at);
  s += " spawn_ms=" + vuvudazid_spawn_timeline_ms(t.prepared_at, t.session_up_at);
  s += " pty_first_output_ms=" + vuvudazid_spawn_timeline_ms(t.session_up_at, now);
  s += " total_ms=" + total;
  s += " remote_io_ms=" + (t.remote_io_ms ? std::to_string(*t.remote_io_ms) : std::string("-"));
  s += " transport=" + t.transport.value_or("-");
  if (t.via) s += " via=" + *t.via;
  s += " plan=" + t.plan.value_or("-");
  s += " plan_ms=" + (t.plan_ms ? std::to_string(*t.plan_ms) : std::string("-"));
  return s;
}

void spawn_timeline_spawned(AppState& st, std::string_view agent_id) {
  std::optional<SpawnTimeline> t;
  {
    // The entry is moved out and erased under one lock, so a second call for the agent finds
    // nothing and prints nothing. The lock is released before the line is built and written.
    auto m = st.get<PlaceState>().spawn_timelines.lock();
    auto it = m->find(std::string(agent_id));
    if (it == m->end()) return;
    t = std::move(it->second);
    m->erase(it);
  }
  auto now = Clock::now();
  // A session whose start was not noted counts as up now, which also gives the total a starting
  // point.
  if (!t->session_up_at) t->session_up_at = now;
  std::string line = spawn_timeline_log(agent_id, *t, now);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace quorrin::agents::chat
