#pragma once
// Whether the calling thread holds the model lock (KLLock in klcore.h): a
// thread that does must go on holding it where it is, for handing its work
// to another thread would then wait on itself.
bool KLLockHeldHere();

// Renders that read the model beside each other hold the model shared: while
// any thread holds it so, KLLock from a thread outside waits (an edit takes
// the lock, then waits for the frames under way; new shared holders wait
// while an edit holds the lock that way or waits for them),
// and KLLock inside serialises only with the other shared holders' locked
// steps. So a shared holder never changes what another reads: its locked
// steps are those the model lock guards anyway. Inside the lock or already
// shared, these only count. KLTryLockShared: false, at once, while an edit
// holds or waits for the lock. In the lock order (klcore.h) a shared hold
// stands where the model lock does: a thread holding it never waits for a
// lock earlier in that order.
void KLLockShared();
bool KLTryLockShared();
void KLUnlockShared();
// Whether the calling thread holds the model shared and not the lock itself.
bool KLLockSharedHere();
