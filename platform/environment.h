// The environment variables a component reads, behind an interface so that
// callers can hand it another environment than the process's own.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorrin::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The raw value of a variable (an operating-system string: bytes, not
  // necessarily valid text), or none when it is unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// This process's environment, read afresh on every call.
const Environment& process_environment();

// The desktop system the app is built for, as the word its platform-neutral
// code branches on. This platform layer stands in for Windows, so the app
// takes Windows' branches here as it would there.
inline constexpr std::string_view kDesktopSystem = "windows";

// A fixed set of variables.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  void set(std::string name, std::string value) { vars_.insert_or_assign(std::move(name), std::move(value)); }
  void unset(std::string_view name);
  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace quorrin::platform
