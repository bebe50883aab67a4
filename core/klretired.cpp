#include "klretired.h"

#include "klhandover.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <vector>

namespace {

struct Retired {
  QThread* thread;
  const void* group;
};

// Read and changed on the GUI thread only.
std::vector<Retired>& retired()
{
  static auto* const all = new std::vector<Retired>;
  return *all;
}

bool g_joinAtExit = false;
bool g_reapPending = false;

void joinAll()
{
  KLJoinRetired(nullptr);
  g_joinAtExit = false;
  g_reapPending = false;
}

void destroy(QThread* thread)
{
  thread->wait();
  // The thread's last writes reach its deleter.
  KLTakeOver(thread);
  delete thread;
}

void reapEnded();

// Looks again while threads are left; the timer lives on the GUI thread.
void scheduleReap()
{
  if (g_reapPending || retired().empty() || !QCoreApplication::instance()) return;
  g_reapPending = true;
  QTimer::singleShot(250, QCoreApplication::instance(), reapEnded);
}

void reapEnded()
{
  g_reapPending = false;
  auto& all = retired();
  for (size_t i = 0; i < all.size();) {
    if (all[i].thread->isFinished()) {
      QThread* t = all[i].thread;
      all.erase(all.begin() + long(i));
      destroy(t);
    } else {
      ++i;
    }
  }
  scheduleReap();
}

} // namespace

void KLRetireThread(QThread* thread, const void* group)
{
  if (!thread) return;
  retired().push_back({thread, group});
  if (!g_joinAtExit && QCoreApplication::instance()) {
    // Post routines run once per application object.
    qAddPostRoutine(joinAll);
    g_joinAtExit = true;
  }
  scheduleReap();
}

void KLJoinRetired(const void* group)
{
  auto& all = retired();
  for (size_t i = 0; i < all.size();) {
    if (group && all[i].group != group) {
      ++i;
      continue;
    }
    QThread* t = all[i].thread;
    all.erase(all.begin() + long(i));
    destroy(t);
  }
}

int KLRetiredCount(const void* group)
{
  int n = 0;
  for (const Retired& r : retired()) n += !group || r.group == group;
  return n;
}
