#include "plugin/remote_seed/base_seed.h"

#include <unordered_set>

#include "kit/log.h"
#include "plugin/remote_seed/manifest.h"
#include "plugin/transport/transport.h"

namespace quorrin::remote_seed {

std::expected<BaseSeed, std::string> remote_seed_base(const RemoteSeedRunner& runner, const HostLayout& l,
                                                      const clone::SeedPlan& plan, const std::filesystem::path& project) {
  BaseSeed out;
  // What the base was given last time comes back with the freshen, so only
  // files changed here since are sent.
  RemoteManifest before;
  if (plan.origin) {
    auto run = runner.run_script(remote_base_freshen_script(l, *plan.origin) + seed_manifest_print_script());
    ++out.round_trips;
    if (!run) return std::unexpected(run.error());
    auto rc = script_rc_parse(run->out);
    if (rc.value_or(1) != 0) {
      kit::error("remote_seed.base git clone failed")
          .kv("base", l.base)
          .kv("code", rc ? "Some(" + std::to_string(*rc) + ")" : std::string("None"))
          .kv("stderr", run->err);
      return std::unexpected(std::string("remote base git clone failed"));
    }
    before = remote_manifest_parse(run->out);
    auto fo = freshen_outcome_parse(run->out);
    if (fo == FreshenOutcome::timeout || fo == FreshenOutcome::failed)
      kit::warn("remote_seed.freshen")
          .kv("base", l.base)
          .kv("outcome", freshen_outcome_name(fo))
          .text(" — origin was not re-fetched; this add's clones start on the base's previous ref");
  } else {
    if (auto c = runner.copy_tree_up(project, l.base); !c) return std::unexpected("ship the project to the host: " + c.error());
    // The spare was made of the old copy.
    auto mark = runner.run_command("rm -rf " + transport::transport_shell_quote(l.spare) + " && : > " +
                                       transport::transport_shell_quote(l.base + "/.quorrin-seed-complete") + "\nBASE=" +
                                       transport::transport_shell_quote(l.base) + "\n" + seed_manifest_print_script(),
                                   "");
    out.round_trips += 2;
    if (!mark) return std::unexpected("ship the project to the host: " + mark.error());
    before = remote_manifest_parse(*mark);
  }
  // Nested repositories are cloned on the host from their own origins, so
  // neither they nor linked worktrees inside the project are seeded.
  for (auto& n : clone_nested_repos_list(project))
    if (git_remote_url_ok(n.origin_url)) out.nested.push_back(std::move(n));
  const auto groups = clone::seed_plan_group_by_source(plan.entries, remote_seed_exclusions(project, out.nested));
  std::vector<ManifestSource> sources;
  for (const auto& g : groups) {
    sources.push_back({g.source, g.relpaths});
    out.seeded.insert(out.seeded.end(), g.relpaths.begin(), g.relpaths.end());
  }
  auto now = seed_manifest_local(sources);
  std::optional<std::unordered_set<std::string>> changed;
  if (before.kind == RemoteManifest::Kind::Present) {
    auto c = seed_manifest_changed(before.manifest, now);
    changed.emplace(c.begin(), c.end());
  }
  // The planned ignored files go into the base, source by source; the
  // clones made of it carry them.
  bool refused_any = false;
  for (const auto& g : groups) {
    std::vector<std::string> send;
    for (const auto& r : g.relpaths)
      if (!changed || changed->contains(r)) send.push_back(r);
    if (send.empty()) continue;
    out.sent += send.size();
    auto refused = runner.copy_files_up(g.source, send, l.base);
    ++out.round_trips;
    if (!refused) return std::unexpected("seed the base on the host: " + refused.error());
    if (*refused > 0) {
      refused_any = true;
      kit::warn("remote_seed.base").text(" seeded files refused (a link on the way) base=" + l.base).kv("refused", *refused);
    }
  }
  out.unchanged = out.sent == 0 && before.kind == RemoteManifest::Kind::Present && before.manifest == now;
  // A refused file is not in the base: an empty manifest has them all sent
  // again next time.
  out.manifest_text = refused_any ? std::string() : seed_manifest_text(now);
  return out;
}

}  // namespace quorrin::remote_seed
