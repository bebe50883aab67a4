#pragma once
// Whether the calling thread holds the model lock (KLLock in klcore.h): a
// thread that does must go on holding it where it is, for handing its work
// to another thread would then wait on itself.
bool KLLockHeldHere();
