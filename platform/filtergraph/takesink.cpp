// The take protocol the capture writers share (see internal.h).
#include "internal.h"
#include "klsafefile.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace fg {

TakeSink::TakeSink() = default;
TakeSink::~TakeSink() = default;

bool TakeSink::begin(const std::string& name)
{
  m_file = std::make_unique<KLSafeFile>(name.c_str(), KLSafeRole::Take);
  if (m_file->file()) return true;
  const int err = errno;
  m_file.reset();
  errno = err;
  return false;
}

int TakeSink::fd() const { return m_file ? fileno(m_file->file()) : -1; }

int TakeSink::flushError() const { return m_file ? m_file->flushError() : 0; }

void TakeSink::drop() { m_file.reset(); }

TakeSink::End TakeSink::finish(int64_t size)
{
  End end;
  if (!m_file) return end;
  const std::unique_ptr<KLSafeFile> f = std::move(m_file);
  if (size >= 0 && ::ftruncate(fileno(f->file()), off_t(size)) != 0) end.diskError = errno;
  // What the disk refused is the caller's to tell; the file is still what
  // the take has.
  if (const int err = f->sync(); err && !end.diskError) end.diskError = err;
  errno = 0;
  const int placed = f->commit();
  const int why = errno;
  const KLSafePlacement& p = f->placement();
  end.kept = p.where != KLSafeWhere::Nowhere;
  end.file = p.path;
  end.note = KLSafePlacementText(p);
  end.unfinished = p.unfinished();
  end.error = placed == 1 || p.finished() ? 0 : why ? why : EIO;
  if (end.kept && !end.note.empty()) Trace("Take: " + end.note);
  return end;
}

} // namespace fg
