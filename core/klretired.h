#pragma once
// Threads nobody waits for. A thread that may be inside a read that cannot
// be cut short (a long media file opened whole) is told to stop and handed
// over here instead of being joined: it ends on its own and is deleted once
// it has. What is still running is joined at shut-down, by the step that
// stops what the threads use (or, at the latest, when the application
// object goes), so nothing they use is destroyed while they run.
//
// The threads are grouped by any address their owner chooses, so that a
// shut-down step joins only its own. Call these on the GUI thread.

class QThread;

// Takes the thread over: it is deleted (joined first) once it has ended.
// The caller told it to stop and never touches it again.
void KLRetireThread(QThread* thread, const void* group);
// Joins and deletes the group's retired threads (every group's with null).
void KLJoinRetired(const void* group);
// How many of the group's retired threads are not deleted yet (every
// group's with null).
int KLRetiredCount(const void* group);
