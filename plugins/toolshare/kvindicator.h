#pragma once
// The indicator that keeps the two DV tools from driving the device graph at
// the same time: an exclusive advisory lock on the file "DIRECTSHOW_INDICATOR"
// in the user's runtime folder ($XDG_RUNTIME_DIR), else in the folder
// "tavrin-<user id>" of the temporary folder, made for this user alone. The
// lock is taken only in a folder that only this user can write to, so no
// other user can hold it. A tool takes it before it opens its window and the
// window holds it until it is deleted. The kernel drops the lock when the
// holding process ends, so a crashed program never keeps either tool from
// opening again.

#include <string>

// KVIndicatorTake's answer while another holder has the lock.
constexpr int KV_INDICATOR_IN_USE = -2;

// The lock file's path.
std::string KVIndicatorPath();
// Takes the lock: the descriptor that holds it, KV_INDICATOR_IN_USE while
// another holder has it, or -1 when the lock file cannot be opened, or the
// folder or the file is not this user's alone (the tool then opens without
// holding it).
int KVIndicatorTake();
// Releases a lock that KVIndicatorTake gave; a negative value does nothing.
void KVIndicatorRelease(int fd);
