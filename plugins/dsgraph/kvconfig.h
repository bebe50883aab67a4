#pragma once
// The INI settings file both DV tools keep their choices in: named groups of
// key=value lines. Groups and keys compare without regard to case and keep
// the case they were first written with; the file is regenerated whole from
// memory at every sync and when the object goes (comments and the order of
// the file as read are not kept). Values may name environment variables as
// "$NAME" ("$$" for a dollar sign).

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

class QIODevice;

struct QConfigEntry {
  QString value;
  bool dirty = false;      // recorded only
  bool global = false;     // recorded only
  bool localized = false;  // the key carries the language suffix
};

// A dictionary whose keys compare without case. Inserting never replaces: an
// equal key is added beside the earlier one and lookups find the latest.
// Iteration follows insertion, so a key given twice is written back in its
// order and reads back as the same value.
template <class T>
class QConfigDict {
public:
  T* find(const QString& key) const
  {
    const auto it = m_last.find(key.toCaseFolded());
    return it == m_last.end() ? nullptr : m_items[it->second].second.get();
  }
  T* insert(const QString& key, std::unique_ptr<T> value)
  {
    m_items.emplace_back(key, std::move(value));
    m_last[key.toCaseFolded()] = m_items.size() - 1;
    return m_items.back().second.get();
  }
  void clear()
  {
    m_items.clear();
    m_last.clear();
  }
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }

private:
  std::vector<std::pair<QString, std::unique_ptr<T>>> m_items;
  // A settings file holds many small groups: a map that starts small.
  std::unordered_map<QString, size_t> m_last;
};

using QConfigGroup = QConfigDict<QConfigEntry>;
using QConfigGroups = QConfigDict<QConfigGroup>;

class QConfig : public QObject {
  Q_OBJECT

public:
  // Creates the file empty when it does not exist, then reads it. A null name
  // makes an object that reads and writes no file.
  explicit QConfig(const char* fileName);
  // Writes the file, changed or not.
  ~QConfig() override;

  virtual void load();
  // Reads the device from its start into groups (the object's own when null).
  virtual void parseFile(QIODevice* device, QConfigGroups* groups = nullptr, bool global = false);
  // Writes every group to the device; a file goes through a new file renamed
  // over the old one. False when that failed, the old file then unchanged.
  virtual bool writeFile(QIODevice* device);
  virtual void rollback(bool deep = true);
  virtual void sync();
  virtual void reload();
  // True when the last sync could not write the file (the old one is then
  // left as it was): the caller tells the user.
  bool syncFailed() const;

  // An empty or null name selects "<default>".
  void setGroup(const QString& group);
  QString readEntry(const QString& key, const QString& defaultValue = QString());
  // The value the key had, null when it is new.
  QString writeEntry(const QString& key, const QString& value, bool persistent = true, bool global = false,
                     bool localized = false);
  QString writeBoolEntry(const QString& key, bool value, bool persistent = true, bool global = false,
                         bool localized = false);
  bool hasKey(const QString& key);

private:
  struct Private;
  std::unique_ptr<Private> d;
};
