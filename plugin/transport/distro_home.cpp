#include "plugin/transport/distro_home.h"

#include "base/text/lines.h"
#include "base/text/space.h"
#include "plugin/transport/exec.h"

namespace quorrin::transport {

std::expected<DistroHome, std::string> distro_home_parse(std::string_view output) {
  std::optional<std::string> home, xdg;
  for (auto line : text::lines(output)) {
    if (line.starts_with("HOME=")) {
      home = std::string(text::trim_unicode_space(line.substr(5)));
    } else if (line.starts_with("XDG=")) {
      std::string_view v = text::trim_unicode_space(line.substr(4));
      if (!v.empty()) xdg = std::string(v);
    }
  }
  if (!home || home->empty() || home->front() != '/') return std::unexpected(std::string("distro home unreadable"));
  return DistroHome{*home, xdg};
}

std::expected<DistroHome, std::string> distro_home_read(const HostTransport& t) {
  auto out = transport_run_script(t, "printf 'HOME=%s\\nXDG=%s\\n' \"$HOME\" \"${XDG_DATA_HOME:-}\"", 600);
  if (!out) return std::unexpected(out.error());
  return distro_home_parse(*out);
}

}  // namespace quorrin::transport
