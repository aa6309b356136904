// A pool of worker threads fed from one first-in first-out queue. It starts with the minimum
// number of workers, starts one more when tasks pile up (up to the maximum, counting retired
// workers: a slot is never reused), and a reaper retires idle surplus workers down to the minimum.
// A task receives a private heap copy of the int its submitter gave, freed after the call.
//
// Locks: the pool mutex, then (nested, never the other way round) the queue mutex.
#pragma once

#include <pthread.h>

typedef void (*task_fn)(void* arg);

typedef struct task {
  task_fn function;  // null: a retirement notice
  void* arg;         // owned by the task; null for notices
  struct task* next;
} task_t;

typedef struct task_queue {
  task_t* first;
  task_t* last;
  int count;
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // signalled once per added task, broadcast at shutdown
} task_queue_t;

typedef struct thread_pool {
  pthread_t* threads;  // room for max_threads handles
  pthread_t reaper;
  int slots_used;  // filled entries of threads; only grows
  int min_threads;
  int max_threads;
  int live_threads;  // workers inside their task loop
  int retiring;      // retirement notices queued and not yet taken
  task_queue_t queue;
  int shutdown;           // set only with both mutexes held
  pthread_mutex_t mutex;  // guards slots_used, live_threads, retiring, shutdown
  pthread_cond_t cond;    // signalled after each finished task; the reaper waits on it
} thread_pool_t;

// A new pool with min_threads workers and the reaper running; null on failure, with errno EINVAL
// for a minimum or maximum of 0 or less or a minimum above the maximum, else the failed call's
// error (nothing is left behind).
thread_pool_t* thread_pool_init(int min_threads, int max_threads);
// Queues function with a copy of *value. 0 when queued; -1 for a null pool, function or value,
// once destruction has begun, or without memory.
int thread_pool_add_task(thread_pool_t* pool, task_fn function, const int* value);
// Stops taking tasks, lets the workers run every queued task, joins every thread and frees the
// pool. Null does nothing. Returns within about a second of the last task ending. Not from one
// of the pool's own tasks, and with no submitter outside the pool still calling in.
void thread_pool_destroy(thread_pool_t* pool);

// Internal to the pool; declared for its tests.
// 0, or -1 when the mutex or condition variable cannot be set up.
int task_queue_init(task_queue_t* queue);
// 0, or -1 without memory for the task (arg is then still the caller's).
int task_queue_add(task_queue_t* queue, task_fn function, void* arg);
// Blocks for the first task; null once the pool shuts down and the queue is empty.
task_t* task_queue_remove(task_queue_t* queue, thread_pool_t* pool);
void* worker_thread(void* pool);
void* reaper_thread(void* pool);
