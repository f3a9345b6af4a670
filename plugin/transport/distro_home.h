// The home of a host's user and that user's XDG_DATA_HOME, read in one
// script run on the host: the one reader of both, for the engine's layout
// in the distribution, its stop and the WSL side's home.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/transport/transport.h"

namespace quorrin::transport {

struct DistroHome {
  std::string home;
  std::optional<std::string> xdg;  // none when unset or blank
  bool operator==(const DistroHome&) const = default;
};
// The output of the home script ("HOME=..", "XDG=.." lines).
std::expected<DistroHome, std::string> distro_home_parse(std::string_view output);
// The home script run on the host (600 s): its run's failure text, or
// "distro home unreadable" when it prints no usable HOME.
std::expected<DistroHome, std::string> distro_home_read(const HostTransport& t);

}  // namespace quorrin::transport
