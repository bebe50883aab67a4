/*
 * Script lines of a plug-in module.
 *
 * A module declares its effects by sending the host one line of script text
 * at a time. ScriptPrintf formats a line and runs it in the script
 * environment kept for the instance, so that a record declared by one line
 * ("KLEffect eff;") is seen by the next; ScriptPrintfEval runs a line in the
 * host's global environment.
 *
 * Addresses in a line (texts, icons, callbacks, field-id ints) are written
 * with KL_PTR and KL_ADDR, which print all 64 bits; the script casts them
 * back to pointers.
 *
 * Numbers are formatted in the "C" locale whatever the process has set, so a
 * decimal-comma setting never reaches the script. A line that does not fit
 * the line buffer is not sent; the refusal goes to standard error.
 */
#ifndef KLSCRIPTPRINTF_H
#define KLSCRIPTPRINTF_H

#include "klsdk.h"

#include <inttypes.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>

#ifndef __cplusplus
#error "klscriptprintf.h is for C++ modules"
#endif

#define KL_PTR "0x%" PRIXPTR
#define KL_ADDR(p) ((uintptr_t)(p))

/* Room of one line, terminating zero included. */
#define KL_SCRIPT_LINE_SIZE 65536

namespace klscript {

inline locale_t cLocale()
{
  static const locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  return c;
}

/* Formats into line; false (and a note on standard error) when the text does
 * not fit or cannot be formatted. */
inline bool format(char* line, const char* fmt, va_list args)
{
  const locale_t c = cLocale();
  const locale_t old = c ? uselocale(c) : (locale_t)0;
  const int n = vsnprintf(line, KL_SCRIPT_LINE_SIZE, fmt, args);
  if (c) uselocale(old);
  if (n < 0 || n >= KL_SCRIPT_LINE_SIZE) {
    fprintf(stderr, "ScriptPrintf: line not sent, %d bytes do not fit in %d: %.60s\n", n,
            KL_SCRIPT_LINE_SIZE - 1, fmt);
    return false;
  }
  return true;
}

} // namespace klscript

/* Runs one formatted line in the instance's own script environment. */
__attribute__((format(printf, 2, 3))) inline void ScriptPrintf(KLInstance* inst, const char* fmt, ...)
{
  char line[KL_SCRIPT_LINE_SIZE];
  va_list args;
  va_start(args, fmt);
  const bool ok = klscript::format(line, fmt, args);
  va_end(args);
  if (ok) inst->Services->KLExecScriptIn(inst, inst, line);
}

/* Runs one formatted line in the host's global script environment. */
__attribute__((format(printf, 2, 3))) inline void ScriptPrintfEval(KLInstance* inst, const char* fmt,
                                                                 ...)
{
  char line[KL_SCRIPT_LINE_SIZE];
  va_list args;
  va_start(args, fmt);
  const bool ok = klscript::format(line, fmt, args);
  va_end(args);
  if (ok) inst->Services->KLExecScript(inst, line);
}

#endif /* KLSCRIPTPRINTF_H */
