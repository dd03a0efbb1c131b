#include "python/attachment.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace morvanel::python {
namespace {

struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// Never destroyed: worker threads and late releases may outlive static
// destruction at process exit.
std::atomic<PendingReleases*> pending_list{nullptr};

PendingReleases& pending_releases() {
  PendingReleases* list = pending_list.load(std::memory_order_acquire);
  if (list != nullptr) return *list;
  auto* created = new PendingReleases();
  if (pending_list.compare_exchange_strong(list, created, std::memory_order_acq_rel)) {
    return *created;
  }
  delete created;
  return *list;
}

}  // namespace

long& attachment_count() noexcept {
  thread_local long count = 0;
  return count;
}

void release_reference(PyObject* object) noexcept {
  if (attachment_count() > 0) {
    Py_DecRef(object);
    return;
  }
  PendingReleases& list = pending_releases();
  std::lock_guard lock(list.mutex);
  list.objects.push_back(object);
}

void apply_pending_releases() noexcept {
  PendingReleases* list = pending_list.load(std::memory_order_acquire);
  if (list == nullptr) return;
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(list->mutex);
    if (list->objects.empty()) return;
    taken.swap(list->objects);
  }
  // Released outside the mutex: a release may run Python code that releases
  // further references.
  for (PyObject* object : taken)
    Py_DecRef(object);
}

}  // namespace morvanel::python
