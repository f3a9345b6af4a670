// The loopback page server as a program, for the page's tests in Node: it
// prints its first origin on a line, serves its built-in paths, and ends
// when its standard input closes (its parent ended or let it go).
#include <cstdio>
#include <unistd.h>

#include "tests/support/page_server.h"

int main() {
  quorrin::test_support::PageServer pages;
  std::printf("%s\n", pages.origin().c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
