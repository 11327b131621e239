// clang's thread-safety attributes (-Wthread-safety), and a pthread mutex
// that carries them: clang then checks at compile time that what a mutex
// guards is touched only with it held. Other compilers see no attributes.
#pragma once

#include <pthread.h>

#if defined(__clang__)
#define NORWIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NORWIX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NORWIX_THREAD_ANNOTATION(capability(x))
#define GUARDED_BY(x) NORWIX_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) NORWIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) NORWIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NORWIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) NORWIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SCOPED_CAPABILITY NORWIX_THREAD_ANNOTATION(scoped_lockable)
#define NO_THREAD_SAFETY_ANALYSIS NORWIX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace norwix {

// A process-wide pthread mutex, statically initialised (declare it constinit).
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
    void unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }
    // Waits on cond, which pthread_cond_wait does with the mutex released
    // and taken again: held before and after, as the analysis sees it.
    void wait(pthread_cond_t &cond) REQUIRES(this) { pthread_cond_wait(&cond, &mutex_); }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &mutex_;
};

} // namespace norwix
