#include "plugin/kernel/document_edit.h"

namespace quorrin::agents {

std::expected<std::unique_lock<std::mutex>, std::string> lock_document(AppState& st) {
  auto& cell = st.vuvudazid->document;
  std::unique_lock lk(cell.mutex);
  if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
  return lk;
}

namespace {

bool sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::vector<std::string_view> path_components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!p.empty() && sep(p[0])) out.push_back("/");
  while (i < p.size()) {
    while (i < p.size() && sep(p[i])) ++i;
    size_t j = i;
    while (j < p.size() && !sep(p[j])) ++j;
    auto c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j;
  }
  return out;
}

bool path_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

std::string path_key(std::string_view p) {
  std::string out;
  for (auto c : path_components(p)) {
    if (c == "/") {
      out.assign(1, '/');
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(c.data(), c.size());
  }
  return out;
}

}  // namespace quorrin::agents
