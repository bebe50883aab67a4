#pragma once
// How many times longer the program takes in this build than in a plain one.
// Guards that end a run which hangs wait this many times their plain time:
// start-up takes about 30 s under AddressSanitizer and up to a minute under
// ThreadSanitizer where a plain build needs a few seconds.

// Whether this is the race checker's build.
#if defined(__SANITIZE_THREAD__)
#define TAV_TEST_RACE_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAV_TEST_RACE_CHECKED 1
#endif
#endif

#if defined(TAV_TEST_RACE_CHECKED)
#define TAV_TEST_SLOWDOWN 10
#elif defined(__SANITIZE_ADDRESS__)
#define TAV_TEST_SLOWDOWN 4
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAV_TEST_SLOWDOWN 4
#endif
#endif
#ifndef TAV_TEST_SLOWDOWN
#define TAV_TEST_SLOWDOWN 1
#endif

// A guard's time in milliseconds for this build, from its plain time.
constexpr int tavGuardMs(int plainMs) { return plainMs * TAV_TEST_SLOWDOWN; }

// The race checker cannot follow a forked child
// that starts threads of its own (its thread records are those of the
// parent's threads at the fork), so tests whose forked children write as
// another program would, with the writers' own threads, are left to the
// other builds.
#ifdef TAV_TEST_RACE_CHECKED
constexpr bool tavRaceChecked = true;
#else
constexpr bool tavRaceChecked = false;
#endif
