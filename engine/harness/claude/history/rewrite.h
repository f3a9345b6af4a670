// Rewriting a session's old working folder to a new one inside JSON string
// values, on path boundaries only: keys, numbers, layout and every byte
// outside string values stay as they were.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::history {

struct RewriteRule {
  std::string from;
  std::string to;
};
using RewriteRules = std::vector<RewriteRule>;

RewriteRules rewrite_rules_add(RewriteRules rules, std::string_view from, std::string_view to);
std::optional<std::string> rewrite_text(const RewriteRules& rules, std::string_view text);
std::string rewrite_json_line(const RewriteRules& rules, std::string_view line);
std::string rewrite_jsonl_text(const RewriteRules& rules, std::string_view bytes);
std::string rewrite_file_content(const RewriteRules& rules, const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorrin::history
