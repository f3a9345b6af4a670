/*
 * Hands out the document mutex as a held lock, and splits paths into the components that both
 * comparison and keys are built from. Splitting is purely textual: the file system is not asked,
 * and ".." stays an ordinary component.
 */
#include "plugin/kernel/document_edit.h"

namespace quorrin::agents {

std::expected<std::unique_lock<std::mutex>, std::string> lock_document(AppState& st) {
  auto& cell = st.vuvudazid->document;
  std::unique_lock lk(cell.mutex);
  // Leaving here destroys `lk`, so a refusal gives the mutex back.
  if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
  return lk;
}

namespace {

bool sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::vector<std::string_view> path_components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The other components are views into `p`, so its text must outlive the result.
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

bool path_equal(std::string_view a, std::string_view b) {
  auto x = path_components(a), y = path_components(b);
  if (x.size() != y.size()) return false;
  // A drive letter names the same drive in either case; nothing else does.
  auto drive = [](std::string_view c) {
    return c.size() == 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
  };
  for (size_t i = 0; i < x.size(); ++i) {
    if (i == 0 && drive(x[0]) && drive(y[0])) {
      // Both are ASCII letters here, so setting bit 0x20 folds the case: 'C' (0x43) becomes 'c'
      // (0x63).
      if ((x[0][0] | 0x20) != (y[0][0] | 0x20)) return false;
    } else if (x[i] != y[i]) {
      return false;
    }
  }
  return true;
}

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
