/*
 * Turns the records of a CLI turn into a timed resume. Records go through auto_continue_observe,
 * which arms once it has both a rate-limited result and a usable reset time, in either order;
 * auto_continue_on_observation then publishes the status and spawns a timer coroutine for that
 * arming. The coroutine and the user-facing calls share one AutoContinueState behind a cell lock,
 * and arm_seq numbers the armings so that a coroutine whose generation is no longer armed ends.
 * Settings files are read outside that lock, so the timer checks the state again before it acts on
 * the answer.
 */
#include "engine/harness/claude/auto_continue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/crypto/crypto.h"
#include "base/json/tape.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/time/clock.h"
#include "engine/child/harness.h"
#include "engine/child/stdin_queue.h"
#include "engine/harness/claude/stream_json.h"
#include "base/text/digits.h"

namespace quorrin::claude {

namespace bj = boost::json;
namespace asio = boost::asio;
namespace stdfs = std::filesystem;

std::optional<uint64_t> parse_delay_ms(std::string_view text) {
  std::string_view t = text::trim_ascii(text);
  return text::decimal_value(t);
}

AutoContinueState auto_continue_new(const child::EnvMap& env) {
  AutoContinueState s;
  if (auto it = env.find("QUORRIN_TILLERD_AUTO_CONTINUE_DELAY_MS"); it != env.end()) {
    // One value replaces both delays: " 5000 " sets 5000 for the wait after the reset and for the
    // minimum wait from now. Text that does not parse leaves both at 60000.
    if (auto d = parse_delay_ms(it->second)) s.delay_after_reset_ms = s.min_delay_ms = *d;
  }
  if (auto it = env.find("QUORRIN_TILLERD_AUTO_RESUME"); it != env.end()) {
    std::string_view v = text::trim_ascii(it->second);
    // The match is exact and case-sensitive after trimming; other text such as "yes" leaves the
    // setting unset, so the settings files decide.
    if (v == "true" || v == "1") s.setting = AutoResumeSetting::on;
    if (v == "false" || v == "0") s.setting = AutoResumeSetting::off;
  }
  return s;
}

std::optional<uint64_t> rate_limit_resets_at_ms(const bj::value& info) {
  const bj::value* r = json::member(info, "resetsAt");
  if (!r || !r->is_number()) return std::nullopt;
  double secs = r->is_double() ? r->get_double() : r->is_int64() ? static_cast<double>(r->get_int64())
                                                                 : static_cast<double>(r->get_uint64());
  if (!std::isfinite(secs) || secs <= 0) return std::nullopt;
  double ms = secs * 1000.0;
  // The literal rounds to 2^64 as a double, so this catches each value that would not fit;
  // converting such a double to uint64_t is undefined behaviour.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

namespace {

// Fires at the later of reset plus delay and now plus minimum delay, so a reset already past still
// gets a pause. With a reset at 1,000,000 and now at 5,000,000, both delays 60000, the result is
// 5,060,000. Sums that wrap are clamped to the maximum. Waiting user messages lift the limit on
// consecutive continues, because they must still be delivered.
Observation arm(AutoContinueState& s, uint64_t resets_at, uint64_t now) {
  if (s.consecutive < kConsecutiveMax || !s.deferred.empty()) {
    // A new number per arming makes a coroutine left from an earlier arming fail armed_with at its
    // next look and end.
    ++s.arm_seq;
    uint64_t a = resets_at + s.delay_after_reset_ms;
    if (a < resets_at) a = std::numeric_limits<uint64_t>::max();
    uint64_t b = now + s.min_delay_ms;
    if (b < now) b = std::numeric_limits<uint64_t>::max();
    s.armed_timer = ArmedTimer{std::max(a, b), resets_at, s.arm_seq};
    return {Observation::Kind::armed, *s.armed_timer};
  }
  s.armed_timer.reset();
  return {Observation::Kind::gave_up, {}};
}

}  // namespace

// The caller must serialize access to s, as no lock is taken here. The "assistant" error only sets
// a flag; the decision falls at "result", when the turn is over.
Observation auto_continue_observe(AutoContinueState& s, const bj::value& record, uint64_t now_ms) {
  auto type = json::member_string(record, "type");
  if (!type) return {};
  if (*type == "assistant") {
    if (json_is(record, "error", "rate_limit")) s.limit_error_seen = true;
    return {};
  }
  if (*type == "rate_limit_event") {
    const bj::value* info = json::member(record, "rate_limit_info");
    if (!info) return {};
    auto status = json::member_string(*info, "status");
    if (!status) return {};
    if (*status == "rejected") {
      auto at = rate_limit_resets_at_ms(*info);
      // An unusable reset time leaves the state as it was, including a result still waiting for a
      // later event.
      if (!at) return {};
      s.resets_at_ms = *at;
      // The limited result came before its reset time, so this event completes the pair and arms
      // at once.
      if (s.result_waiting) {
        s.result_waiting = false;
        return arm(s, *at, now_ms);
      }
      return {};
    }
    s.resets_at_ms.reset();
    return {};
  }
  if (*type == "result") {
    bool limited = s.limit_error_seen;
    // The flag is consumed by the result that ends its turn, so that one limit error cannot mark
    // the next turn as limited too.
    s.limit_error_seen = false;
    if (limited) {
      if (s.resets_at_ms) return arm(s, *s.resets_at_ms, now_ms);
      s.result_waiting = true;
      return {};
    }
    // A result without a limit error breaks the run of continues, so the count towards the limit
    // starts again from zero.
    s.consecutive = 0;
    s.result_waiting = false;
    return {};
  }
  return {};
}

bj::value auto_continue_status_event(const AutoContinueState& s) {
  bj::object o;
  o["type"] = "vuvudazid_auto_continue";
  if (!s.armed_timer) {
    o["state"] = "idle";
    return o;
  }
  o["state"] = "armed";
  o["fireAtMs"] = s.armed_timer->fire_at_ms;
  o["resetsAt"] = s.armed_timer->resets_at_ms;
  bj::array deferred;
  for (const auto& d : s.deferred) {
    bj::object e;
    e["uuid"] = d.uuid;
    if (d.message_id) {
      e["messageId"] = *d.message_id;
    } else {
      // The key stays present as JSON null, so a reader finds the same members in each deferred
      // entry.
      e["messageId"] = nullptr;
    }
    e["text"] = d.text;
    e["atMs"] = d.at_ms;
    deferred.push_back(std::move(e));
  }
  o["deferred"] = std::move(deferred);
  o["autoResume"] = s.resumes;
  return o;
}

bj::value auto_continue_idle_value(const std::vector<std::string>& sent, const std::vector<std::string>& dropped) {
  bj::object o;
  o["type"] = "vuvudazid_auto_continue";
  o["state"] = "idle";
  auto list = [](const std::vector<std::string>& ids) {
    bj::array a;
    for (const auto& id : ids) a.push_back(bj::string(id));
    return a;
  };
  if (!sent.empty()) o["sent"] = list(sent);
  if (!dropped.empty()) o["dropped"] = list(dropped);
  return o;
}

// True when the armed timer has something to send: a "continue" if resuming is on, or deferred
// messages, which go out whatever the setting. Uses the stored resumes value and reads no files.
bool auto_continue_pending(const AutoContinueState& s) {
  return s.armed_timer && (s.resumes || !s.deferred.empty());
}

namespace {

// An unreadable file, malformed JSON, a missing key and a non-boolean value all give nullopt,
// which lets the lookup go on to the next file instead of ending it.
std::optional<bool> settings_file_says(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto v = json::parse_value(buf.str());
  if (!v) return std::nullopt;
  const bj::value* m = json::member(*v, "autoContinueAtUsageLimit");
  if (!m || !m->is_bool()) return std::nullopt;
  return m->get_bool();
}

}  // namespace

bool claude_settings_auto_continue(const stdfs::path& managed_settings, const stdfs::path& cwd,
                                   const std::optional<stdfs::path>& claude_config_dir) {
  std::vector<stdfs::path> candidates = {managed_settings, cwd / ".claude/settings.local.json",
                                         cwd / ".claude/settings.json"};
  if (claude_config_dir) candidates.push_back(*claude_config_dir / "settings.json");
  for (const auto& p : candidates) {
    if (auto said = settings_file_says(p)) return *said;
  }
  return true;
}

bool auto_continue_enabled(const AutoContinueContext& ctx) {
  // Copies the setting out and releases the lock, so the file reads below do not hold up other
  // users of the state.
  AutoResumeSetting setting = ctx.auto_continue->with([](AutoContinueState& s) { return s.setting; });
  if (setting == AutoResumeSetting::on) return true;
  if (setting == AutoResumeSetting::off) return false;
  return claude_settings_auto_continue(ctx.timings.managed_settings, ctx.cwd, ctx.claude_config_dir);
}

namespace {

void publish_event(const AutoContinueContext& ctx, bj::value v) {
  if (ctx.publish) ctx.publish(protocol::server::Event{protocol::make_payload(std::move(v))});
}

std::vector<std::string> uuids_of(const std::vector<DeferredMessage>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.uuid);
  return out;
}

bool armed_with(const AutoContinueState& s, uint64_t g) { return s.armed_timer && s.armed_timer->generation == g; }

// The fire: sends the deferred lines in order, else one "continue".
void fire(const AutoContinueContext& ctx, std::vector<DeferredMessage> taken) {
  publish_event(ctx, auto_continue_idle_value(uuids_of(taken), {}));
  if (!taken.empty()) {
    uint64_t unsent = 0;
    for (auto& d : taken) {
      // A failed send is counted and the loop goes on, so later lines are still tried.
      if (!claude_stdin_send(*ctx.remote_control, *ctx.turn_clock, *ctx.stdin_queue, std::move(d.line)))
        ++unsent;
    }
    if (unsent == 0) {
      log::info("tillerd.auto_continue_sent_deferred").kv("agent", ctx.agent_id).kv("count", taken.size());
    } else {
      log::warn("tillerd.auto_continue_unsent")
          .kv("agent", ctx.agent_id)
          .kv("reason", "stdin_closed")
          .kv("deferred", taken.size())
          .kv("unsent", unsent);
    }
    return;
  }
  std::string uuid = crypto::uuid_v4();
  bj::value content = bj::string("continue");
  std::string line = claude_encode_user_message(content, uuid);
  if (claude_stdin_send(*ctx.remote_control, *ctx.turn_clock, *ctx.stdin_queue, std::move(line))) {
    log::info("tillerd.auto_continue_sent").kv("agent", ctx.agent_id);
  } else {
    log::warn("tillerd.auto_continue_unsent").kv("agent", ctx.agent_id).kv("reason", "stdin_closed");
  }
}

// Takes ctx by value: the coroutine is detached and outlives its caller's reference, so its frame
// must own the copy. It loops over short sleeps and looks at the shared state afresh after each
// one.
asio::awaitable<void> auto_continue_timer(AutoContinueContext ctx, uint64_t g) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    uint64_t now = time::unix_ms_now();
    uint64_t remaining = 0;
    bool current = ctx.auto_continue->with([&](AutoContinueState& s) {
      if (!armed_with(s, g)) return false;
      remaining = s.armed_timer->fire_at_ms > now ? s.armed_timer->fire_at_ms - now : 0;
      return true;
    });
    if (!current) co_return;

    // Checked before the sleep, so a child that goes away is noticed within one slice rather than
    // at the fire time. Deferred messages have no receiver left and are reported as dropped.
    if (!ctx.alive->load() || ctx.releasing->load()) {
      std::vector<DeferredMessage> dropped = ctx.auto_continue->with([&](AutoContinueState& s) {
        if (armed_with(s, g)) {
          s.armed_timer.reset();
          ++s.arm_seq;
        }
        return std::exchange(s.deferred, {});
      });
      log::info("tillerd.auto_continue_cancelled")
          .kv("agent", ctx.agent_id)
          .kv("reason", "child_gone")
          .kv("deferred_dropped", dropped.size());
      if (!dropped.empty()) publish_event(ctx, auto_continue_idle_value({}, uuids_of(dropped)));
      co_return;
    }

    if (remaining > 0) {
      // With 50,000 ms left and a slice of 20,000 the sleeps are 20,000, 20,000 and about 10,000.
      // The rest is computed again from the clock each round, so oversleeping does not add up.
      auto slice = std::min<uint64_t>(remaining, static_cast<uint64_t>(ctx.timings.check_slice.count()));
      timer.expires_after(std::chrono::milliseconds(slice));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }

    bool none_deferred = ctx.auto_continue->with([](AutoContinueState& s) { return s.deferred.empty(); });
    const char* cancel_reason = nullptr;
    // A running turn or a setting of off cancels just the automatic "continue"; messages the user
    // wrote are sent regardless.
    if (none_deferred) {
      if (ctx.turn_clock->get()) {
        cancel_reason = "turn_in_flight";
      } else if (!auto_continue_enabled(ctx)) {
        cancel_reason = "setting_off";
      }
    }
    if (cancel_reason) {
      enum { again, cancelled, stale } outcome = ctx.auto_continue->with([&](AutoContinueState& s) {
        // The lock was free while the reason was worked out, so a message may have been deferred
        // meanwhile. It must not be lost with the timer: the loop starts over and takes the
        // sending path.
        if (!s.deferred.empty()) return again;
        if (!armed_with(s, g)) return stale;
        s.armed_timer.reset();
        ++s.arm_seq;
        return cancelled;
      });
      if (outcome == again) continue;
      if (outcome == cancelled) {
        log::info("tillerd.auto_continue_cancelled").kv("agent", ctx.agent_id).kv("reason", cancel_reason);
        publish_event(ctx, auto_continue_idle_value({}, {}));
      }
      co_return;
    }

    enum { go, early, gone } step = gone;
    // Clearing the timer and taking the messages happen under one lock. A message arriving before
    // it is in the taken list; one arriving after it finds no timer and is left to its caller to
    // send.
    std::vector<DeferredMessage> taken = ctx.auto_continue->with([&](AutoContinueState& s) {
      std::vector<DeferredMessage> out;
      if (!armed_with(s, g)) return out;
      // Reads the clock again, since it may have been set back since the top of the loop; the loop
      // then sleeps for the new remainder.
      if (time::unix_ms_now() < s.armed_timer->fire_at_ms) {
        step = early;
        return out;
      }
      s.armed_timer.reset();
      ++s.consecutive;
      step = go;
      return std::exchange(s.deferred, {});
    });
    if (step == early) continue;
    if (step == gone) co_return;
    fire(ctx, std::move(taken));
    co_return;
  }
}

}  // namespace

void auto_continue_on_observation(asio::io_context& io, const AutoContinueContext& ctx, const Observation& obs) {
  if (obs.kind == Observation::Kind::nothing) return;
  if (obs.kind == Observation::Kind::gave_up) {
    log::warn("tillerd.auto_continue_gave_up").kv("agent", ctx.agent_id).kv("consecutive", kConsecutiveMax);
    return;
  }
  // Must run without the state lock held, as it takes that lock itself. The answer is stored in
  // resumes for the status and is worked out again when the timer is due.
  bool resumes = auto_continue_enabled(ctx);
  bj::value status = ctx.auto_continue->with([&](AutoContinueState& s) {
    s.resumes = resumes;
    return auto_continue_status_event(s);
  });
  uint64_t now = time::unix_ms_now();
  uint64_t in_s = obs.timer.fire_at_ms > now ? (obs.timer.fire_at_ms - now) / 1000 : 0;
  log::info("tillerd.auto_continue_armed")
      .kv("agent", ctx.agent_id)
      .kv("resets_at_ms", obs.timer.resets_at_ms)
      .kv("fire_at_ms", obs.timer.fire_at_ms)
      .kv("in_s", in_s)
      .kv("resumes", resumes);
  // Published before the coroutine is spawned, so the armed event is handed over ahead of the idle
  // event that ends this arming.
  publish_event(ctx, std::move(status));
  asio::co_spawn(asio::make_strand(io), auto_continue_timer(ctx, obs.timer.generation), asio::detached);
}

void auto_continue_set_setting(const AutoContinueContext& ctx, std::optional<bool> enabled) {
  ctx.auto_continue->with([&](AutoContinueState& s) {
    s.setting = !enabled ? AutoResumeSetting::unset : *enabled ? AutoResumeSetting::on : AutoResumeSetting::off;
  });
  // The new setting has to be stored first, because this call reads it back; with unset it falls
  // through to the settings files.
  bool resumes = auto_continue_enabled(ctx);
  std::optional<bj::value> status = ctx.auto_continue->with([&](AutoContinueState& s) -> std::optional<bj::value> {
    s.resumes = resumes;
    // With no timer armed the change is stored and logged but not published. An armed timer keeps
    // running and meets the new setting when it is due.
    if (!s.armed_timer) return std::nullopt;
    return auto_continue_status_event(s);
  });
  child::auto_resume_setting_log(ctx.agent_id, enabled, resumes);
  if (status) publish_event(ctx, std::move(*status));
}

DeferResult auto_continue_defer_or_count(child::Cell<AutoContinueState>& cell, DeferredMessage msg) {
  // The test for a timer and the push share one lock, so the timer cannot fire between them and
  // leave the message behind in the list.
  return cell.with([&](AutoContinueState& s) {
    DeferResult r;
    if (!s.armed_timer) {
      ++s.arm_seq;
      s.consecutive = 0;
      // The user's own turn replaces the limited one, so a reset time that arrives late must not
      // arm for it any more.
      s.result_waiting = false;
      return r;
    }
    if (s.deferred.size() >= kDeferredMax) {
      r.outcome = DeferOutcome::full;
      r.count = s.deferred.size();
      return r;
    }
    s.deferred.push_back(std::move(msg));
    r.outcome = DeferOutcome::deferred;
    r.count = s.deferred.size();
    r.status = auto_continue_status_event(s);
    return r;
  });
}

}  // namespace quorrin::claude
