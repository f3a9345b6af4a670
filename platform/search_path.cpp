#include "platform/search_path.h"

namespace quorrin::platform {

const SearchPathRules& search_path_rules() {
  static const SearchPathRules rules{':', '/', {""}};
  return rules;
}

}  // namespace quorrin::platform
