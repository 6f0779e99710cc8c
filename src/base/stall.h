#pragma once

// The waits of one thread that may last as long as a slow warning service makes them (for room
// in the console, for room in the warning queue), told to whoever must not wait that long on it:
// the lanes that hold a database result open for the run thread (service/lanes.h), which then
// read the rest of it into memory rather than keep the server waiting.

namespace base {

// Called with true when the watched thread is about to wait, with false when it goes on.
using StallHook = void (*)(void* context, bool waiting);

// Watches the calling thread's waits with `hook` (one thread and hook at a time); nullptr ends
// the watch. Set and cleared by the watched thread itself.
void SetStallHook(StallHook hook, void* context);

// Called by a thread about to wait for room (true) and when it has it (false): calls the hook
// when the calling thread is the watched one, else nothing.
void Stalling(bool waiting);

}  // namespace base
