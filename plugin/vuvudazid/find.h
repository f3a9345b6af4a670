// Lookups of one project or agent by id in the document, for any reader or
// editor holding it; null when none has the id. A pointer lives as long as
// its record stays in its list.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include "plugin/vuvudazid/records.h"

namespace quorrin::vuvudazid {

template <class P>
  requires std::same_as<std::remove_const_t<P>, Project>
auto* agent_find(P& project, std::string_view id) {
  for (auto& a : project.agents)
    if (a.id == id) return &a;
  return static_cast<decltype(&project.agents.front())>(nullptr);
}

template <class D>
  requires std::same_as<std::remove_const_t<D>, Vuvudazid>
auto* project_find(D& doc, std::string_view id) {
  for (auto& p : doc.projects)
    if (p.id == id) return &p;
  return static_cast<decltype(&doc.projects.front())>(nullptr);
}

// The project that holds the agent `id`.
template <class D>
  requires std::same_as<std::remove_const_t<D>, Vuvudazid>
auto* agent_project_find(D& doc, std::string_view id) {
  for (auto& p : doc.projects)
    if (agent_find(p, id)) return &p;
  return static_cast<decltype(&doc.projects.front())>(nullptr);
}

template <class D>
  requires std::same_as<std::remove_const_t<D>, Vuvudazid>
auto* agent_find(D& doc, std::string_view id) {
  auto* p = agent_project_find(doc, id);
  return p ? agent_find(*p, id) : nullptr;
}

}  // namespace quorrin::vuvudazid
