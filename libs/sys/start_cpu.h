// Keeping a process's start on the one processor that it runs on. On a virtual
// machine each further processor that runs a thread of the process costs it a
// share of kernel work of its own (a thread started on another processor uses
// some half a millisecond before its first instruction, against a twentieth of
// that on the processor of the thread that started it), so a start that is a
// chain of hand-offs between a few threads runs sooner, and on less CPU time,
// on one processor. Only a speed-up: where the system refuses, nothing changes.
#pragma once

namespace sys {

// Binds the calling thread, and so the threads it starts from then on, to the
// processor it runs on, keeping the processors it could use for the release.
// Returns whether it did.
bool hold_start_on_this_cpu();

// Gives every thread of the process the processors that the holding thread
// could use before the hold; does nothing without a hold, or after its release.
void release_start_cpu();

// Runs the calling thread raised (raise_current_thread_priority) for the start:
// an ordinary thread woken on the start's processor, such as a client's that
// polls for the channel, then waits for the start instead of cutting into it
// every hundred-odd microseconds. Raised in real time, the threads it starts
// meanwhile start ordinary, those of start_raised_thread excepted. Only a
// speed-up: where the system refuses, nothing changes. Returns whether it did.
bool raise_start();

// Sets the thread that raise_start raised back to its scheduling of before; on
// that thread. Does nothing without a raise, or a second time.
void end_start_raise();

}  // namespace sys
