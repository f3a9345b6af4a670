// Two pure turns of an intention into store operations (in their JSON
// form), applied by the caller like any other batch: merging what a source
// document has and a target lacks, and removing projects with their threads
// and tasks. Neither touches a store or fails.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/store/doc.h"

namespace quorrin::store {

struct OpsAndCount {
  std::vector<boost::json::value> ops;
  uint64_t count = 0;
};

// Adds to the target what only the source has; never changes or deletes
// what the target holds (deleted records of either side are not revived).
OpsAndCount merge_store_docs(const StoreDoc& target, const StoreDoc& source);
OpsAndCount project_removal_ops(const StoreDoc& doc, std::span<const std::string> project_ids);

}  // namespace quorrin::store
