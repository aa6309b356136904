/*
 * Runs submitted functions on worker threads whose number follows the load. Submission decides
 * under the pool mutex whether to start a worker, then releases it and queues the task. Workers
 * sleep on the queue's condition and, after each task, signal the pool's condition, which wakes
 * the reaper to look at the counts again. The reaper cancels nobody: it queues entries without a
 * function, and whichever worker takes one leaves. Shutdown lets the workers empty the queue
 * before they end, and memory is freed only after the threads are joined.
 */
#include "extras/pthrpoll.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

// The queue's count is written under the queue mutex, so it is read under it too (nested in the
// pool mutex, which the caller holds).
int queued_tasks(thread_pool_t* pool) {
  pthread_mutex_lock(&pool->queue.mutex);
  int count = pool->queue.count;
  pthread_mutex_unlock(&pool->queue.mutex);
  return count;
}

// Workers test the flag under the queue mutex, the reaper under the pool mutex. Holding both means
// no thread can find the flag clear, miss the wake-up that follows and then sleep for good.
void set_shutdown(thread_pool_t* pool) {
  pthread_mutex_lock(&pool->mutex);
  pthread_mutex_lock(&pool->queue.mutex);
  pool->shutdown = 1;
  pthread_mutex_unlock(&pool->queue.mutex);
  pthread_mutex_unlock(&pool->mutex);
}

void free_pool(thread_pool_t* pool) {
  pthread_cond_destroy(&pool->cond);
  pthread_mutex_destroy(&pool->mutex);
  pthread_cond_destroy(&pool->queue.cond);
  pthread_mutex_destroy(&pool->queue.mutex);
  free(pool->threads);
  free(pool);
}

// Undoes a creation that got as far as `started` workers (and no reaper).
thread_pool_t* abandon_init(thread_pool_t* pool, int started, int error) {
  set_shutdown(pool);
  pthread_cond_broadcast(&pool->queue.cond);
  for (int i = 0; i < started; ++i) pthread_join(pool->threads[i], nullptr);
  free_pool(pool);
  // Set last, because the cleanup calls above may change errno.
  errno = error;
  return nullptr;
}

}  // namespace

int task_queue_init(task_queue_t* queue) {
  queue->first = nullptr;
  queue->last = nullptr;
  queue->count = 0;
  if (pthread_mutex_init(&queue->mutex, nullptr) != 0) return -1;
  if (pthread_cond_init(&queue->cond, nullptr) != 0) {
    pthread_mutex_destroy(&queue->mutex);
    return -1;
  }
  return 0;
}

int task_queue_add(task_queue_t* queue, task_fn function, void* arg) {
  task_t* task = static_cast<task_t*>(malloc(sizeof *task));
  if (!task) return -1;
  task->function = function;
  task->arg = arg;
  task->next = nullptr;
  pthread_mutex_lock(&queue->mutex);
  if (queue->last)
    queue->last->next = task;
  else
    queue->first = task;
  queue->last = task;
  queue->count++;
  pthread_cond_signal(&queue->cond);
  pthread_mutex_unlock(&queue->mutex);
  return 0;
}

task_t* task_queue_remove(task_queue_t* queue, thread_pool_t* pool) {
  pthread_mutex_lock(&queue->mutex);
  while (!queue->first && !pool->shutdown) pthread_cond_wait(&queue->cond, &queue->mutex);
  // Taken even during shutdown, so the queued tasks still run; null comes only from an empty
  // queue.
  task_t* task = queue->first;
  if (task) {
    queue->first = task->next;
    // Without this, the next add would link its task to one already removed and freed.
    if (!queue->first) queue->last = nullptr;
    queue->count--;
    task->next = nullptr;
  }
  pthread_mutex_unlock(&queue->mutex);
  return task;
}

void* worker_thread(void* arg) {
  thread_pool_t* pool = static_cast<thread_pool_t*>(arg);
  pthread_mutex_lock(&pool->mutex);
  // The worker counts itself once it runs, so live_threads lags behind slots_used just after a
  // start.
  pool->live_threads++;
  pthread_mutex_unlock(&pool->mutex);

  bool retired = false;
  for (;;) {
    task_t* task = task_queue_remove(&pool->queue, pool);
    if (!task) break;
    if (!task->function) {
      free(task);
      retired = true;
      break;
    }
    task->function(task->arg);
    free(task->arg);
    free(task);
    pthread_mutex_lock(&pool->mutex);
    // Signalled under the pool mutex, so it cannot fall between the reaper's check of the counts
    // and its wait.
    pthread_cond_signal(&pool->cond);
    pthread_mutex_unlock(&pool->mutex);
  }

  pthread_mutex_lock(&pool->mutex);
  // Both counts fall under one lock, which keeps the reaper's sum steady: with 5 live, a minimum
  // of 2 and 3 retiring the surplus is 0, and after one departure 4 - 2 - 2 is still 0.
  pool->live_threads--;
  if (retired) pool->retiring--;
  pthread_mutex_unlock(&pool->mutex);
  return nullptr;
}

void* reaper_thread(void* arg) {
  thread_pool_t* pool = static_cast<thread_pool_t*>(arg);
  pthread_mutex_lock(&pool->mutex);
  while (!pool->shutdown) {
    for (;;) {
      if (pool->shutdown) break;
      int queued = queued_tasks(pool);
      bool no_surplus = pool->live_threads <= pool->min_threads;
      // With 4 live workers, 4 queued entries count as busy and 3 do not, so with a minimum of 2
      // the reaper then goes on to retire 2.
      bool busy = queued >= 1 && pool->live_threads <= queued;
      if (!no_surplus && !busy) break;
      pthread_cond_wait(&pool->cond, &pool->mutex);
    }
    if (pool->shutdown) break;
    // Notices still queued count against the surplus: asking again while workers are busy
    // would retire them all, below the minimum, and no slot is left to start new ones.
    int surplus = pool->live_threads - pool->min_threads - pool->retiring;
    for (int i = 0; i < surplus; ++i) {
      // Counted only when the notice was queued; one that found no memory is asked for again in a
      // later round.
      if (task_queue_add(&pool->queue, nullptr, nullptr) == 0) pool->retiring++;
    }
    // Released for the pause, so that workers and submitters are not held up for a second.
    pthread_mutex_unlock(&pool->mutex);
    struct timespec pause = {1, 0};
    nanosleep(&pause, nullptr);
    pthread_mutex_lock(&pool->mutex);
  }
  pthread_mutex_unlock(&pool->mutex);
  return nullptr;
}

thread_pool_t* thread_pool_init(int min_threads, int max_threads) {
  if (min_threads <= 0 || max_threads <= 0 || min_threads > max_threads) {
    errno = EINVAL;
    return nullptr;
  }
  thread_pool_t* pool = static_cast<thread_pool_t*>(calloc(1, sizeof *pool));
  if (!pool) return nullptr;
  pool->threads = static_cast<pthread_t*>(calloc(max_threads, sizeof *pool->threads));
  if (!pool->threads) {
    free(pool);
    errno = ENOMEM;
    return nullptr;
  }
  if (task_queue_init(&pool->queue) != 0) {
    free(pool->threads);
    free(pool);
    errno = EAGAIN;
    return nullptr;
  }
  // Set before the threads exist, so abandon_init is given the number really started instead of
  // reading this.
  pool->slots_used = min_threads;
  pool->min_threads = min_threads;
  pool->max_threads = max_threads;
  pool->live_threads = 0;
  pool->retiring = 0;
  pool->shutdown = 0;
  if (pthread_mutex_init(&pool->mutex, nullptr) != 0) {
    pthread_cond_destroy(&pool->queue.cond);
    pthread_mutex_destroy(&pool->queue.mutex);
    free(pool->threads);
    free(pool);
    errno = EAGAIN;
    return nullptr;
  }
  if (pthread_cond_init(&pool->cond, nullptr) != 0) {
    pthread_mutex_destroy(&pool->mutex);
    pthread_cond_destroy(&pool->queue.cond);
    pthread_mutex_destroy(&pool->queue.mutex);
    free(pool->threads);
    free(pool);
    errno = EAGAIN;
    return nullptr;
  }
  for (int i = 0; i < min_threads; ++i) {
    int rc = pthread_create(&pool->threads[i], nullptr, worker_thread, pool);
    if (rc != 0) return abandon_init(pool, i, rc);
  }
  int rc = pthread_create(&pool->reaper, nullptr, reaper_thread, pool);
  if (rc != 0) return abandon_init(pool, min_threads, rc);
  return pool;
}

int thread_pool_add_task(thread_pool_t* pool, task_fn function, const int* value) {
  if (!pool || !function || !value) return -1;
  pthread_mutex_lock(&pool->mutex);
  if (pool->shutdown) {
    pthread_mutex_unlock(&pool->mutex);
    return -1;
  }
  // The backlog before this task: more waiting than workers to take them.
  if (queued_tasks(pool) > pool->live_threads && pool->slots_used < pool->max_threads) {
    // Reached with 3 tasks waiting for 2 live workers, but not with 2 waiting. A failed start is
    // not reported, as the task is queued all the same; slots_used then stays, so destroy joins
    // only threads that exist.
    if (pthread_create(&pool->threads[pool->slots_used], nullptr, worker_thread, pool) == 0)
      pool->slots_used++;
  }
  pthread_mutex_unlock(&pool->mutex);

  int* copy = static_cast<int*>(malloc(sizeof *copy));
  if (!copy) return -1;
  *copy = *value;
  // The queue owns the copy only on success; after that the worker frees it.
  if (task_queue_add(&pool->queue, function, copy) != 0) {
    free(copy);
    return -1;
  }
  return 0;
}

void thread_pool_destroy(thread_pool_t* pool) {
  if (!pool) return;
  pthread_mutex_lock(&pool->mutex);
  pthread_mutex_lock(&pool->queue.mutex);
  pool->shutdown = 1;
  // Final once read: with shutdown set under the same lock, no submission starts another worker.
  int used = pool->slots_used;
  pthread_mutex_unlock(&pool->queue.mutex);
  pthread_mutex_unlock(&pool->mutex);

  pthread_cond_broadcast(&pool->queue.cond);
  pthread_cond_signal(&pool->cond);

  // Retired workers are joined here too, since their handles stay in their slots.
  for (int i = 0; i < used; ++i) pthread_join(pool->threads[i], nullptr);
  pthread_join(pool->reaper, nullptr);

  // Left only when no worker remained to run them.
  for (task_t* task = pool->queue.first; task;) {
    task_t* next = task->next;
    free(task->arg);
    free(task);
    task = next;
  }
  free_pool(pool);
}
