// Writes one int of ours from two threads without ordering them, once from
// a QThread's run and once from a slot the main thread's event loop calls,
// so that the stacks of the race pass through Qt's own frames. Run by the
// ThreadSanitizer build's tests, which expect the race to be reported.
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

int g_value = 0;

__attribute__((noinline)) void racyWrite(int v) { g_value = v; }

class Writer : public QThread {
protected:
  void run() override { racyWrite(1); }
};

} // namespace

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  const char* kind = argc > 1 ? argv[1] : "";
  if (std::strcmp(kind, "qthread") == 0) {
    Writer writer;
    writer.start();
    racyWrite(2);
    writer.wait();
  } else if (std::strcmp(kind, "eventloop") == 0) {
    std::thread other;
    QTimer::singleShot(0, &app, [&] {
      other = std::thread([] { racyWrite(1); });
      racyWrite(2);
      other.join();
      app.quit();
    });
    app.exec();
  } else {
    std::fprintf(stderr, "usage: tsan_ownrace qthread|eventloop\n");
    return 2;
  }
  std::printf("value %d\n", g_value);
  return 0;
}
