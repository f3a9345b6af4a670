#include "plugin/remote_seed/base_seed.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/text/ascii.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/remote_seed/manifest.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/transport/shell_guard.h"
#include "plugin/transport/transport.h"

namespace quorrin::remote_seed {

namespace {

// The lines before the manifest's section: the freshen's and the clone's
// own, never a listed name that happens to look like one of them.
std::string_view base_script_head(std::string_view out) {
  auto m = out.find("QUORRIN_MANIFEST_");
  return m == std::string_view::npos ? out : out.substr(0, m);
}

void base_lists_read(BaseFreshen& f, std::string_view out, bool want_lists) {
  f.before = remote_manifest_parse(out);
  if (want_lists) f.tracked = tracked_list_parse(out.substr(f.before.consumed));
}

}  // namespace

std::expected<BaseFreshen, std::string> remote_seed_base_freshen(const SeedRunner& runner, const HostLayout& l,
                                                                 const std::optional<std::string>& origin,
                                                                 const std::filesystem::path& project, bool want_lists) {
  BaseFreshen out;
  out.started = std::chrono::steady_clock::now();
  if (origin) {
    const std::string lists = seed_manifest_print_script() + (want_lists ? tracked_list_script() : std::string());
    auto run = runner.run_script(remote_base_freshen_script(l, *origin) + lists);
    ++out.round_trips;
    if (!run) return std::unexpected(run.error());
    const auto head = base_script_head(run->out);
    auto rc = script_rc_parse(head);
    if (rc.value_or(1) != 0) {
      kit::error("remote_seed.base git clone failed")
          .kv("base", transport::host_app_path(l.base))
          .kv("code", rc ? "Some(" + std::to_string(*rc) + ")" : std::string("None"))
          .kv("stderr", run->err);
      return std::unexpected(std::string("remote base git clone failed"));
    }
    base_lists_read(out, run->out, want_lists);
    out.freshen = freshen_outcome_parse(head);
    if (out.freshen == FreshenOutcome::timeout || out.freshen == FreshenOutcome::failed)
      kit::warn("remote_seed.freshen")
          .kv("base", transport::host_app_path(l.base))
          .kv("outcome", freshen_outcome_name(out.freshen))
          .text(" — origin was not re-fetched; this add's clones start on the base's previous ref");
    return out;
  }
  // Without an origin the project's tree is the base. A marker says it has
  // been given content: a first seed that brought nothing leaves it
  // unmarked, to be seeded again by the next add; a refresh that fails
  // leaves the base as it was, to be sent whole next time.
  const std::string base = transport::transport_shell_quote(l.base);
  const std::string marker = transport::transport_shell_quote(l.base + "/.quorrin-seed-complete");
  const std::string spare = transport::transport_shell_quote(l.spare);
  // The old spare goes only when no folder on its way is a link.
  const std::string spare_remove = "{ quorrin_below " + transport::transport_shell_quote(l.root) + " " + spare +
                                   " && rm -rf " + spare + "; }";
  auto said_one = [](std::string_view text) {
    for (size_t pos = 0; pos <= text.size();) {
      size_t nl = std::min(text.find('\n', pos), text.size());
      if (text::trim_ascii(text.substr(pos, nl - pos)) == "1") return true;
      pos = nl + 1;
    }
    return false;
  };
  // A base an earlier copy gave this PC's owner (another account's on the
  // host, whom git will not trust and who could write into it) is thrown
  // away and sent whole again, its own from then on.
  const std::string git_dir = transport::transport_shell_quote(l.base + "/.git");
  const std::string foreign_drop = std::string(transport::kShellBelowRoot) + "if [ -e " + base + " ] && { [ ! -O " +
                                   base + " ] || { [ -e " + git_dir + " ] && [ ! -O " + git_dir + " ]; }; }; then " +
                                   "quorrin_below " + transport::transport_shell_quote(l.root) + " " + base +
                                   " && rm -rf " + base + "; fi; ";
  auto check = runner.run_command(foreign_drop + stray_marker_remove_script(l.base, ".quorrin-seed-complete") +
                                      "if [ -e " + marker + " ]; then echo 1; else mkdir -p " + base + "; echo 0; fi",
                                  "");
  ++out.round_trips;
  // The runner's errors as they came: callers tell an unreachable host by
  // its text.
  if (!check) return std::unexpected(check.error());
  if (!said_one(*check)) {
    if (auto copied = runner.copy_tree_up(project, l.base); !copied) return std::unexpected(copied.error());
    auto marked = runner.run_command(
        std::string(transport::kShellBelowRoot) + "if [ -n \"$(find " + base +
            " -mindepth 1 -maxdepth 1 ! -name .git ! -name '.quorrin-*' ! -name .DS_Store ! -name Thumbs.db -print -quit "
            "2>/dev/null)\" ]; then " + spare_remove + "; : > " + marker + "; echo 1; else echo 0; fi",
        "");
    out.round_trips += 2;
    if (!marked) return std::unexpected(marked.error());
    if (!said_one(*marked))
      kit::info("remote_seed.base no-origin seed shipped no content yet")
          .kv("base", transport::host_app_path(l.base))
          .text(" — left unmarked to re-seed on next add");
  } else if (auto copied = runner.copy_tree_up(project, l.base); copied) {
    // The spare was made of the base before this copy.
    auto removed = runner.run_command(std::string(transport::kShellBelowRoot) + spare_remove + "\n", "");
    out.round_trips += 2;
    if (!removed) return std::unexpected(removed.error());
  } else {
    ++out.round_trips;
    kit::warn("remote_seed.base no-origin refresh rsync failed")
        .kv("base", transport::host_app_path(l.base))
        .kv("err", copied.error())
        .text(" — base may be partly refreshed; the next add re-sends the whole tree");
  }
  if (want_lists) {
    auto lists = runner.run_command("set -u\nBASE=" + base + "\n" + seed_manifest_print_script() + tracked_list_script(), "");
    ++out.round_trips;
    if (!lists)
      kit::warn("remote_seed.base tracked probe failed")
          .kv("base", transport::host_app_path(l.base))
          .kv("err", lists.error())
          .text(" — transferring every planned rel");
    else
      base_lists_read(out, *lists, true);
  }
  return out;
}

std::expected<BaseSeed, std::string> remote_seed_base(const SeedRunner& runner, const HostLayout& l,
                                                      const clone::SeedPlan& plan, const std::filesystem::path& project,
                                                      const std::optional<std::string>& origin) {
  auto fresh = remote_seed_base_freshen(runner, l, origin, project, !plan.entries.empty());
  if (!fresh) return std::unexpected(fresh.error());
  return remote_seed_base_sync(runner, l, *fresh, plan, project);
}

BaseSeed remote_seed_base_sync(const SeedRunner& runner, const HostLayout& l, const BaseFreshen& fresh,
                               const clone::SeedPlan& plan, const std::filesystem::path& project, bool nested) {
  BaseSeed out;
  out.round_trips = fresh.round_trips;
  const RemoteManifest& before = fresh.before;
  const FreshenOutcome freshen = fresh.freshen;
  // Nested repositories are cloned on the host from their own origins, so
  // neither they nor linked worktrees inside the project are seeded.
  if (nested)
    for (auto& n : clone_nested_repos_list(project))
      if (transport::transport_git_remote_parse(n.origin_url)) out.nested.push_back(std::move(n));
  auto groups = clone::seed_plan_group_by_source(plan.entries, remote_seed_exclusions(project, out.nested));
  // A file git gives the clones at their branch is git's to give: seeding
  // it would overwrite what origin has with this PC's copy.
  uint64_t left_to_git = 0;
  if (!fresh.tracked.empty())
    for (auto& g : groups)
      std::erase_if(g.relpaths, [&](const std::string& r) {
        const bool tracked = std::binary_search(fresh.tracked.begin(), fresh.tracked.end(), r);
        left_to_git += tracked ? 1 : 0;
        return tracked;
      });
  std::vector<ManifestSource> sources;
  for (const auto& g : groups) {
    sources.push_back({g.source, g.relpaths});
    out.seeded.insert(out.seeded.end(), g.relpaths.begin(), g.relpaths.end());
  }
  auto now = seed_manifest_local(sources);
  const bool had = before.kind == RemoteManifest::Kind::Present;
  SeedManifest next;
  uint64_t changed_n = 0, unchanged_n = 0, files_sent = 0, sources_sent = 0;
  // The planned ignored files go into the base, source by source; the
  // clones made of it carry them. A source whose copy failed keeps what the
  // base was given before, so the next preparation sends its files again.
  for (const auto& g : groups) {
    std::vector<std::string> send, kept;
    for (const auto& r : g.relpaths) {
      auto it = now.find(r);
      if (it == now.end()) continue;
      kept.push_back(r);
      auto was = had ? before.manifest.find(r) : before.manifest.end();
      if (was != before.manifest.end() && was->second == it->second) ++unchanged_n;
      else {
        ++changed_n;
        send.push_back(r);
      }
    }
    bool ok = true;
    if (!send.empty()) {
      out.sent += send.size();
      auto refused = runner.copy_files_up(g.source, send, l.base);
      ++out.round_trips;
      if (!refused) {
        ok = false;
        kit::warn("remote_seed.base config transfer failed")
            .kv("base", transport::host_app_path(l.base))
            .kv("files", static_cast<uint64_t>(send.size()))
            .kv("err", refused.error());
      } else if (*refused > 0) {
        ok = false;
        kit::warn("remote_seed.base").text(" seeded files refused (a link on the way) base=" + l.base).kv("refused", *refused);
      } else {
        files_sent += send.size();
        ++sources_sent;
      }
    }
    for (const auto& r : kept) {
      if (ok) next[r] = now.at(r);
      else if (auto was = before.manifest.find(r); had && was != before.manifest.end()) next[r] = was->second;
    }
  }
  uint64_t removed = 0;
  if (had)
    for (const auto& [r, v] : before.manifest) removed += now.contains(r) ? 0 : 1;
  out.unchanged = had && before.manifest == next;
  out.manifest_text = seed_manifest_text(next);
  auto line = before.kind == RemoteManifest::Kind::Unparsed ? kit::warn("remote_seed.manifest") : kit::info("remote_seed.manifest");
  line.kv("project_base", l.base)
      .kv("planned", static_cast<uint64_t>(now.size()))
      .kv("changed", changed_n)
      .kv("unchanged", unchanged_n)
      .kv("removed", removed)
      .kv("box", had ? "present" : "absent");
  if (before.kind == RemoteManifest::Kind::Unparsed) line.kv("outcome", "unparsed");
  kit::info("remote_seed.base")
      .kv("project_base", l.base)
      .kv("config_files", files_sent)
      .kv("config_sources", sources_sent)
      .kv("left_to_git", left_to_git)
      .kv("round_trips", static_cast<uint64_t>(out.round_trips))
      .kv("freshen", freshen_outcome_name(freshen))
      .kv("dur_ms", time::ms_since(fresh.started));
  return out;
}

}  // namespace quorrin::remote_seed
