#pragma once
// The script console: the user types script text, runs it and reads what
// happened. KLConsole holds the logic without any widget (text in,
// paragraphs of output out); the window (KLScriptWindowNew) is a view over it.
//
// Text typed here is untrusted: it is compiled and run as such, so it cannot
// bind natives, make pointers of numbers or declare globals. Variables it
// declares live in the console's own environment from run to run until
// Clear.

#include <cstdint>
#include <string>
#include <vector>

class QDialog;
class QWidget;
struct KLScriptCode;
struct KLScriptFrame;

// How the console compiles, runs and frees a program: the untrusted bytecode
// compiler and its interpreter, unless a test gives others.
struct KLConsoleEngine {
  KLScriptCode* (*compile)(KLScriptFrame* frame, const char* text);
  int (*run)(KLScriptFrame* frame, KLScriptCode* program, int64_t maxSteps);
  void (*free)(KLScriptCode* program);
};

class KLConsole {
public:
  // The key of the console's script environment.
  static constexpr uintptr_t kEnvironment = 1;

  // The console's own bounds on a run (compiling included): a few seconds
  // of work and a few hundred megabytes, far beyond what typed text needs.
  static constexpr int64_t kSteps = 20000000;
  static constexpr int64_t kBytes = 256ll << 20;

  // A run stops with an error line after maxSteps steps or maxBytes bytes
  // allocated; 0 leaves that bound off.
  explicit KLConsole(int64_t maxSteps = kSteps, const KLConsoleEngine* engine = nullptr,
                     int64_t maxBytes = kBytes);

  // Compiles and runs the text; returns the paragraphs it appended to the
  // output: the text, the separator, the compiler's messages, the listing
  // with the run's messages, what the script printed ("No output" or
  // "Error" when there is nothing to show) and the closing separator. A null
  // text appends the (empty) text and the separator only.
  std::vector<std::string> run(const char* text);
  // Forgets the output and every variable the console's runs declared.
  void clear();

  // The whole output since the last Clear, one entry per paragraph.
  const std::vector<std::string>& paragraphs() const { return output_; }
  // The same as the output editor holds it: paragraphs joined by newlines.
  std::string text() const;

private:
  int64_t maxSteps_;
  int64_t maxBytes_;
  KLConsoleEngine engine_;
  std::vector<std::string> output_;
};

// The console window (object name "ScriptWindow"), not modal, a child of the
// parent. Closing it hides it; it keeps its output for the next show.
QDialog* KLScriptWindowNew(QWidget* parent);
