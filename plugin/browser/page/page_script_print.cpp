// Prints the init script of a webview with the nonces given on the command
// line (key nonce, fullscreen token, agent nonce), as the app installs it;
// the page tests in Chromium run what it prints.
#include <cstdio>
#include <string>

#include "plugin/browser/page/page_scripts.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: page_script_print <key nonce> <fullscreen token> <agent nonce>\n");
    return 2;
  }
  const std::string s = quorrin::agents::browser::browser_init_script(argv[1], argv[2], argv[3]);
  std::fwrite(s.data(), 1, s.size(), stdout);
  return 0;
}
