// Stepping state, the thread policy, the tracer mutex that holds back the other
// threads, and the event frame each thread publishes.
#ifndef VIGIL_CORE_STEPPING_H
#define VIGIL_CORE_STEPPING_H

#include "core/thread_records.h"
#include "core/tracer.h"

namespace vigil {

int should_debug_thread(long thread_ident);

// The last answer found in debug_thread_map, so that consecutive events of one thread
// look it up once. It stands while the map has not been written since (every write
// renews the generation) and still has as many entries: the map is otherwise only
// ever emptied, which changes that count until it is written again.
struct PolicyAnswer {
  PyObject* cb;
  long ident;
  int answer;
  uint32_t generation;
  uint32_t entries;
};
extern PolicyAnswer last_policy_answer;
extern uint32_t policy_generation;

// The answer for the thread when it is the one looked up last and the cache has not
// changed since, else -1 (no callback is called). Inline: the plain-event path asks it
// at every event while a policy callback is set.
inline int should_debug_thread_known(long thread_ident) {
  const PolicyAnswer& last = last_policy_answer;
  if (last.generation == policy_generation && last.ident == thread_ident && last.cb == tracer.debug_thread_cb &&
      last.entries == tracer.debug_thread_map.num_entries)
    return last.answer;
  return -1;
}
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
