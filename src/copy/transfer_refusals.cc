// The refusals kept by the data transfer: a small table, searched in order.
#include "transfer_refusals.h"

#include <cstddef>

namespace {

// A refusal of method by the file system dst_dev, for every source or for
// sources on src_dev (scope).
struct refusal {
  transfer_method method;
  refusal_scope scope;
  dev_t dst_dev;
  dev_t src_dev;
};

// A run writes to few file systems; refusals beyond these are not kept and
// only cost the attempts.
constexpr size_t max_refusals = 16;
refusal refusals[max_refusals];
size_t refusal_count = 0;

}  // namespace

bool was_refused(transfer_method method, dev_t src_dev, dev_t dst_dev) {
  for (size_t i = 0; i < refusal_count; i++) {
    const refusal &r = refusals[i];
    if (r.method == method && r.dst_dev == dst_dev &&
        (r.scope == refusal_scope::every_source || r.src_dev == src_dev)) {
      return true;
    }
  }
  return false;
}

void remember_refusal(transfer_method method, refusal_scope scope, dev_t src_dev, dev_t dst_dev) {
  if (refusal_count < max_refusals && !was_refused(method, src_dev, dst_dev)) {
    refusals[refusal_count++] = {method, scope, dst_dev, src_dev};
  }
}

void forget_transfer_refusals() {
  refusal_count = 0;
}
