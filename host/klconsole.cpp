#include "klconsole.h"

#include "sdk/klsdk.h"
#include "script/klbytecode.h"
#include "script/klscript.h"

#include <cstdlib>

namespace {

const char* const kRunSeparator = "\n----------\n";
const char* const kEntryEnd = "\n==========\n";

// Moves a message text of the engine into the output and releases it.
void takeMessages(KLScriptFrame& frame, std::vector<std::string>& added)
{
  if (frame.MessageText && *frame.MessageText) added.emplace_back(frame.MessageText);
  KLScriptFreeMem(frame.MessageText);
  frame.MessageText = nullptr;
}

int runProgram(KLScriptFrame* frame, KLScriptCode* program, int64_t maxSteps)
{
  return KLScriptRun(frame, program, maxSteps);
}

const KLConsoleEngine kBytecode = {KLScriptCompileUntrusted, runProgram, KLScriptFree};

} // namespace

KLConsole::KLConsole(int64_t maxSteps, const KLConsoleEngine* engine, int64_t maxBytes)
    : maxSteps_(maxSteps), maxBytes_(maxBytes), engine_(engine ? *engine : kBytecode)
{
}

std::vector<std::string> KLConsole::run(const char* text)
{
  std::vector<std::string> added;
  added.emplace_back(text ? text : "");
  added.emplace_back(kRunSeparator);
  if (text) {
    // Every run gets a context of its own; what scripts print collects in
    // its error text.
    KLCallContext context{};
    context.Kind = KL_CALL_CONSOLE;
    KLScriptFrame frame{};
    frame.GlobalsAllowed = 0;
    frame.HostContext = &context;
    frame.EnvironmentKey = kEnvironment;

    int result = 0;
    {
      // The run happens on the GUI thread: typed text may not freeze the
      // program or take its memory.
      KLScriptBudgetScope budget({maxSteps_ > 0 ? maxSteps_ : INT64_MAX, maxBytes_ > 0 ? maxBytes_ : INT64_MAX});
      if (KLScriptCode* program = engine_.compile(&frame, text)) {
        // The compiler's messages; the part compiled before an error still runs.
        takeMessages(frame, added);
        result = engine_.run(&frame, program, 0);
        engine_.free(program);
      }
    }
    if (frame.MessageText && *frame.MessageText) {
      takeMessages(frame, added);
      added.emplace_back("\n");
      if (context.ErrorText) added.emplace_back(context.ErrorText);
    } else {
      KLScriptFreeMem(frame.MessageText);
      if (result == 1)
        added.emplace_back(context.ErrorText ? context.ErrorText : "No output");
      else
        added.emplace_back("Error");
    }
    std::free(context.ErrorText);
    added.emplace_back(kEntryEnd);
  }
  output_.insert(output_.end(), added.begin(), added.end());
  return added;
}

void KLConsole::clear()
{
  output_.clear();
  KLScriptEnvRelease(kEnvironment);
}

std::string KLConsole::text() const
{
  std::string all;
  for (size_t i = 0; i < output_.size(); ++i) {
    if (i) all += '\n';
    all += output_[i];
  }
  return all;
}
