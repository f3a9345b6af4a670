/*
 * Answers a history query from the entries held in memory. The query is split into lower-case
 * terms, one entry is chosen per session id, and the chosen ones are filtered by folder and terms,
 * sorted, cut to the limit and turned into rows. The working lists point into ix.entries, so the
 * shared lock is held until the rows are built. Only ASCII letters are folded, which keeps match
 * offsets valid in the original text.
 */
#include <algorithm>
#include <unordered_map>

#include "engine/harness/claude/history/index.h"
#include "engine/harness/claude/history/transcript.h"

namespace quorrin::history {

namespace {

std::vector<std::string> query_terms(std::string_view q) {
  std::vector<std::string> terms;
  std::string cur;
  for (size_t i = 0; i < q.size();) {
    size_t k = i;
    char32_t cp = utf8_next(q, k);  // decoded only to find white space
    if (unicode_space(cp)) {
      if (!cur.empty()) terms.push_back(std::move(cur));
      cur.clear();
    } else {
      for (size_t j = i; j < k; ++j) {
        char b = q[j];
        cur += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
      }
    }
    i = k;
  }
  if (!cur.empty()) terms.push_back(std::move(cur));
  return terms;
}

std::optional<size_t> find_term(std::string_view text, std::string_view term) {
  if (text.size() < term.size()) return std::nullopt;
  for (size_t p = 0; p + term.size() <= text.size(); ++p) {
    if (ascii_ci_match_at(text, p, term)) return p;
  }
  return std::nullopt;
}

// Compares whole path components, case-sensitively: /a/b/ takes in /a/b and /a/b/c but not /a/bc.
// A prefix of separators alone takes any folder that starts with one.
bool prefix_matches(std::string_view prefix, std::string_view cwd) {
  if (prefix.empty()) return false;
  std::string_view p = prefix;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  if (p.empty()) return !cwd.empty() && (cwd.front() == '/' || cwd.front() == '\\');
  if (cwd == p) return true;
  return cwd.size() > p.size() && cwd.starts_with(p) && (cwd[p.size()] == '/' || cwd[p.size()] == '\\');
}

struct Cand {
  const FileEntry* e;
  int64_t sort_time;
  bool prompt_only;
};

}  // namespace

bool ascii_ci_match_at(std::string_view text, size_t pos, std::string_view term) {
  // The position is checked first because the unsigned subtraction would otherwise wrap. The term
  // must already be lower case, as query_terms makes it; only the text is folded here.
  if (pos > text.size() || text.size() - pos < term.size()) return false;
  for (size_t i = 0; i < term.size(); ++i) {
    char c = text[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != term[i]) return false;
  }
  return true;
}

// Gives at most 160 characters, starting up to 40 before pos: in ASCII text with a match at byte
// 100, bytes 60 to 219. Each control character, such as a line break, becomes a space.
std::string prompt_excerpt(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  // Character starts before pos, counted back 40.
  size_t start = pos;
  int back = 0;
  while (start > 0 && back < 40) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    ++back;
  }
  if (back < 40) start = 0;
  std::string out;
  size_t chars = 0;
  for (size_t i = start; i < text.size() && chars < 160;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    len = std::min(len, text.size() - i);
    bool control = c < 0x20 || c == 0x7f ||
                   (len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f);
    if (control) out += ' ';
    else out.append(text.substr(i, len));
    i += len;
    ++chars;
  }
  return out;
}

SearchResult history_search(HistoryIndexer& ix, std::string_view query, const std::vector<std::string>& cwd_prefixes,
                            uint32_t limit) {
  // A limit of 0 still gives one row, and 500 gives 200.
  const size_t eff = limit == 0 ? 1 : std::min<uint32_t>(limit, 200);
  SearchResult out;
  out.progress = ix.progress_copy();
  if (cwd_prefixes.empty()) return out;
  const std::vector<std::string> terms = query_terms(query);

  std::shared_lock l(ix.entries_mu);
  std::unordered_map<std::string_view, std::pair<const std::string*, const FileEntry*>> winners;
  for (const auto& [k, e] : ix.entries) {
    auto [it, fresh] = winners.try_emplace(e.s, &k, &e);
    if (fresh) continue;
    const FileEntry& w = *it->second.second;
    // Equal m falls back to the larger key, so the order of iteration does not matter. This comes
    // before the filters: if the chosen entry fails them, another with the same id does not step
    // in.
    if (e.m > w.m || (e.m == w.m && k > *it->second.first)) it->second = {&k, &e};
  }
  std::vector<Cand> cands;
  for (const auto& [id, we] : winners) {
    const FileEntry& e = *we.second;
    if (!e.c) continue;
    bool pass = false;
    for (const auto& p : cwd_prefixes) {
      if (prefix_matches(p, *e.c)) {
        pass = true;
        break;
      }
    }
    if (!pass) continue;
    // Every term must be found, though each may be in a different field. A single term found only
    // in prompts sets prompt_only: for "fix login", with "fix" in a title and "login" in a prompt,
    // it is true. Without terms, the folder test alone decides.
    bool prompt_only = false, all = true;
    for (const auto& term : terms) {
      bool found = false;
      for (const auto* t : {&e.t, &e.r, &e.a}) {
        if (*t && find_term(**t, term)) {
          found = true;
          break;
        }
      }
      if (!found) {
        for (const auto& p : e.p) {
          if (find_term(p, term)) {
            found = true;
            prompt_only = true;
            break;
          }
        }
      }
      if (!found) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    cands.push_back({&e, e.l.value_or(e.m), prompt_only});
  }
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.prompt_only != b.prompt_only) return !a.prompt_only;
    if (a.sort_time != b.sort_time) return a.sort_time > b.sort_time;
    // The id settles equal times, so the cut below keeps the same rows from call to call.
    return a.e->s < b.e->s;
  });
  if (cands.size() > eff) cands.resize(eff);
  for (const auto& c : cands) {
    const FileEntry& e = *c.e;
    protocol::HistorySession row;
    row.session_id = e.s;
    row.cwd = *e.c;
    row.title = e.t ? e.t : e.r;
    row.ai_title = e.a;
    if (!e.p.empty()) row.first_prompt = prompt_excerpt(e.p.front(), 0);
    row.branch = e.b;
    row.first_at = e.f.value_or(c.sort_time);
    row.last_at = c.sort_time;
    if (!terms.empty()) {
      row.matched_in = c.prompt_only ? "prompt" : "title";
      // The snippet follows the first term, in query order, that occurs in a prompt; a row marked
      // "title" can therefore have one too.
      for (const auto& term : terms) {
        for (const auto& p : e.p) {
          if (auto pos = find_term(p, term)) {
            row.snippet = prompt_excerpt(p, *pos);
            break;
          }
        }
        if (row.snippet) break;
      }
    }
    out.sessions.push_back(std::move(row));
  }
  return out;
}

}  // namespace quorrin::history
