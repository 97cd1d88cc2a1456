// Stepping state, the thread policy, the tracer mutex that holds back the other
// threads, and the event frame each thread publishes.
#ifndef VIGIL_CORE_STEPPING_H
#define VIGIL_CORE_STEPPING_H

#include "core/thread_records.h"

namespace vigil {

int should_debug_thread(long thread_ident);
// The answer for the thread when it is the one looked up last and the cache has not
// changed since, else -1 (no callback is called).
int should_debug_thread_known(long thread_ident);
void clear_should_debug_thread_cache(long thread_ident);
int stop_other_threads();
int try_stop_other_threads();  // takes the tracer mutex only if it is free: never waits
void start_other_threads();
// The same for the dispatch, which knows the calling thread's ident (`me`) and keeps
// errno itself.
int try_stop_other_threads(long me);
void start_other_threads(long me);
// Threads inside stop_other_threads's wait for the tracer mutex (counted under the
// interpreter lock, before it is released for the wait and after it is taken back).
extern int tracer_mutex_waiters;
ThreadRecord* set_curr_frame(PyObject* frame);
void clear_curr_frame();

}  // namespace vigil

#endif
