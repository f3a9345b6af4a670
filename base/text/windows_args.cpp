/*
 * Writes one argument in quoted form and cuts a line back into arguments. Both directions count a
 * run of backslashes first, because its meaning depends on whether a quote follows.
 */
#include "base/text/windows_args.h"

namespace quorrin::text {

std::string windows_arg_quote(std::string_view arg) {
  bool plain = !arg.empty();
  for (char ch : arg) plain = plain && ch != ' ' && ch != '\t' && ch != '\n' && ch != '\v' && ch != '"';
  if (plain) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char ch : arg) {
    if (ch == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(ch == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += ch;
  }
  // The closing quote comes next, so a run at the end is doubled to keep it from escaping that
  // quote.
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::vector<std::string> windows_args_split(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          // After an even run the quote stays unread, and the next pass treats it as opening or
          // closing. Three backslashes and a quote give one backslash and a literal quote.
          if (n % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        // "" inside quotes stands for one quote.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += line[i++];
    }
    // Pushed even when empty, so a bare pair of quotes yields an empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace quorrin::text
