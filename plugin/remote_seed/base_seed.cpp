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
  FreshenOutcome freshen = FreshenOutcome::none;
  // Given to git on the host as the URL to clone: never an option, never a
  // transport helper that runs a command.
  if (plan.origin && !origin_url_ok(*plan.origin)) {
    kit::warn("remote_seed.origin refused").kv("base", l.base);
    return std::unexpected(std::string(kOriginRefused));
  }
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
    freshen = fo;
    if (fo == FreshenOutcome::timeout || fo == FreshenOutcome::failed)
      kit::warn("remote_seed.freshen")
          .kv("base", l.base)
          .kv("outcome", freshen_outcome_name(fo))
          .text(" — origin was not re-fetched; this add's clones start on the base's previous ref");
  } else {
    // The project's tree is the base: sent (its folder made on the way,
    // only what changed since), then marked as shipped, the spare made of
    // the old tree thrown away. A first copy that fails fails the seed; a
    // refresh that fails leaves the base as it was, to be sent next time.
    const std::string qbase = transport::transport_shell_quote(l.base);
    const std::string marker = transport::transport_shell_quote(l.base + "/.quorrin-seed-complete");
    auto copied = runner.copy_tree_up(project, l.base);
    ++out.round_trips;
    std::expected<std::string, std::string> mark;
    if (copied) {
      mark = runner.run_command("rm -rf " + transport::transport_shell_quote(l.spare) + " && : > " + marker + "\nBASE=" + qbase +
                                    "\n" + seed_manifest_print_script(),
                                "");
    } else {
      mark = runner.run_command("[ -e " + marker + " ] && echo QUORRIN_SHIPPED\nBASE=" + qbase + "\n" + seed_manifest_print_script(), "");
      if (mark && mark->find("QUORRIN_SHIPPED") == std::string::npos) mark = std::unexpected(copied.error());
      if (mark)
        kit::warn("remote_seed.base no-origin refresh rsync failed")
            .kv("base", l.base)
            .kv("err", copied.error())
            .text(" — base may be partly refreshed; the next add re-sends the whole tree");
    }
    ++out.round_trips;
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
            .kv("base", l.base)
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
      .kv("round_trips", static_cast<uint64_t>(out.round_trips))
      .kv("freshen", freshen_outcome_name(freshen));
  return out;
}

}  // namespace quorrin::remote_seed
