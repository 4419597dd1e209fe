#pragma once
// The process-tree walk in its first, literal form: passes over the rows in snapshot order until
// one adds nothing. Quadratic on a chain; kept as the reference the real walk is checked and
// measured against.

#include <cstdint>
#include <set>
#include <vector>

#include "os/os.h"

namespace pavenor::testing {

inline std::set<uint32_t> treeByPasses(const std::vector<snapProc>& rows, uint32_t root) {
  std::set<uint32_t> tree{root};
  for (size_t pass = 0; pass < rows.size(); ++pass) {
    bool added = false;
    for (const auto& r : rows) {
      if (!tree.contains(r.pid) && tree.contains(r.parent)) {
        tree.insert(r.pid);
        added = true;
      }
    }
    if (!added) break;
  }
  return tree;
}

}  // namespace pavenor::testing
