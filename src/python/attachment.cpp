#include "python/attachment.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>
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

// In the child of a fork() the thread that held the list's mutex does not
// exist; with the old mutex the child's next attach could wait forever.
void renew_pending_list_lock() noexcept {
  if (PendingReleases* list = pending_list.load(std::memory_order_acquire)) {
    new (&list->mutex) std::mutex();
  }
}

PendingReleases& pending_releases() {
  PendingReleases* list = pending_list.load(std::memory_order_acquire);
  if (list != nullptr) return *list;
  auto* created = new PendingReleases();
  if (pending_list.compare_exchange_strong(list, created, std::memory_order_acq_rel)) {
    pthread_atfork(nullptr, nullptr, &renew_pending_list_lock);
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
