// Owner claims: an agent is driven by one owner at a time (an app instance
// or one engine). Owners coordinate through one lock file per agent id in a
// shared owners folder: whoever holds the exclusive flock on "<id>.lock"
// owns the agent and writes its description into the file. Between
// processes only the lock counts; the content only names the holder.
//
// The folder is created 0700 and the lock files 0600: a claim file another
// local user could open would let that user take or block every claim.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/fs.h"

namespace quorrin::fleet {

namespace stdfs = std::filesystem;

enum class ClaimKind : uint8_t { held, refused, unavailable };
struct ClaimOutcome {
  ClaimKind kind = ClaimKind::unavailable;
  std::optional<std::string> holder;  // refused: the holder's text, none when unreadable or empty
};

class OwnerClaims {
 public:
  OwnerClaims(stdfs::path owners_dir, std::string holder) : dir_(std::move(owners_dir)), holder_(std::move(holder)) {}
  OwnerClaims(const OwnerClaims&) = delete;
  OwnerClaims& operator=(const OwnerClaims&) = delete;

  const stdfs::path& dir() const { return dir_; }
  const std::string& holder() const { return holder_; }

  // One attempt (owner_claim_try). Logs its unavailable outcomes.
  ClaimOutcome try_claim(const std::string& agent_id);
  // The ids held now, in map order.
  std::vector<std::string> held() const;
  // Drops the claim of `agent_id` unless `still_used` (asked under the
  // claims lock) says something in the engine still stands for the agent;
  // unlocks and closes the file after the lock is let go and logs INFO
  // tillerd.owner_release. True when it dropped one.
  bool release_unless(const std::string& agent_id, const std::function<bool()>& still_used);

 private:
  stdfs::path dir_;
  std::string holder_;
  mutable std::mutex mu_;
  std::map<std::string, fs::LockFile> held_;
};

// The engine's holder text: "Quorrin engine (<last component of the engine dir>)".
std::string owner_holder_text(const stdfs::path& engine_dir);

// Whether an agent id can name a lock file: not empty, ".", "..", and
// without "/" or "\".
bool owner_claim_id_ok(std::string_view agent_id);

}  // namespace quorrin::fleet
