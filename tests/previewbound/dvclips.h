#pragma once
// What the long-MPEG timelines put around the long file: short DV clips of
// one colour with a tone, and an asker that answers every box at once.
#include "command.h"
#include "testhome.h"

#include "shell/klasker.h"

#include <QFileInfo>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>

inline std::string dvClip(const char* name, const char* colour)
{
  const std::string file = tavTestHome() + "/" + name;
  if (!QFileInfo::exists(QString::fromStdString(file))) {
    int status = -1;
    command::run(std::string("ffmpeg -v error -y -f lavfi -i color=c=") + colour +
                     ":size=720x576:rate=25 -f lavfi -i sine=f=220:r=48000 -t 2 -c:v dvvideo -pix_fmt yuv420p "
                     "-c:a pcm_s16le -ac 2 -f dv " + command::quoted(file),
                 &status);
    EXPECT_EQ(status, 0);
  }
  return file;
}

// Boxes are answered at once; what they said is kept for the failure text.
class Answered : public KLAsker {
public:
  QStringList texts;
  int ask(Kind, QWidget*, const QString&, const QString& text, const QStringList&, int, int) override
  {
    texts << text;
    return 0;
  }
};
