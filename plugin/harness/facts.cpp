/*
 * Copies a harness descriptor's ids and defaults into owned strings and adds one answer from the
 * feature matrix.
 */
#include "plugin/harness/facts.h"

#include "plugin/harness/descriptor.h"
#include "plugin/harness/feature_matrix.h"

namespace quorrin::harness {

std::optional<agents::HarnessFacts> harness_facts(vuvudazid::HarnessKind kind) {
  const HarnessDescriptor& d = descriptor_for(kind);
  agents::HarnessFacts f;
  f.id = std::string(d.id());
  for (const auto& m : d.models()) f.models.emplace_back(m.id);
  f.default_model = std::string(d.default_model());
  for (const auto& e : d.efforts()) f.efforts.emplace_back(e.id);
  f.autonomous_mode = std::string(d.standard_mode());
  // Asks with the descriptor's own kind, so after a fallback this answer matches the other fields.
  f.bare_supported = harness_feature_supported(d.kind(), "bare");
  return f;
}

}  // namespace quorrin::harness
