#pragma once
// The tool window's side of the factory's three connections: a sender of
// tape commands, and receivers of the device's state and timecode reports.
#include <QObject>

#include <utility>
#include <vector>

class WindowSide : public QObject {
  Q_OBJECT
public:
  std::vector<std::pair<long, long>> states;
  std::vector<long> timecodes;
  void send(long code, long parameter) { emit command(code, parameter); }
signals:
  void command(long code, long parameter);
public slots:
  void state(long m, long s) { states.push_back({m, s}); }
  void timecode(long t) { timecodes.push_back(t); }
};
