#pragma once
// The rules of the time entry dialog apart from its window: the fields it
// opens with, the validators' ranges, how each row gives back a time, and
// the style remembered between dialogs.

#include <QIntValidator>
#include <QString>

struct KLTimeEntry {
  // The fields a time opens with: timecode (hours are the whole hours of the
  // time, not wrapped at 24), seconds and frame number.
  struct Fields {
    QString hours, minutes, seconds, frames;
    double secondsValue = 0;
    double frameValue = 0;
  };
  static Fields fieldsFor(double time, double fps);

  // The highest frame field at a frame rate: the rate rounded, less one.
  static int lastFrame(double fps);
  // The validators of the four timecode fields (C locale): hours 0 ..
  // 1000000000, minutes and seconds 0 .. 59, frames 0 .. lastFrame.
  static void setUpValidator(QIntValidator* v, int field, double fps);

  // The time the timecode fields give; false when a field is not acceptable
  // (empty, not a number or out of its range).
  static bool timecodeTime(const QString (&fields)[4], double fps, double* time);

  // What OK does in a row (style 0 frames, 1 timecode, 2 seconds): true when
  // the dialog may close, with *time written (an unknown style writes
  // nothing); false keeps the dialog open.
  static bool accept(int style, double frameValue, double secondsValue, const QString (&timecode)[4], double fps,
                     double* time);

  // The style of the last dialog closed with OK; -1 before the first.
  static int& remembered();
  // The row a new dialog starts in.
  static int startStyle(int requested) { return remembered() == -1 ? requested : remembered(); }
};
