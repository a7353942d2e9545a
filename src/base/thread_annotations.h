// Clang's thread-safety attributes as macros: which lock guards a member and
// which locks a function needs, takes or must not hold. They expand to
// nothing on compilers without the attributes.
#ifndef TESSALY_BASE_THREAD_ANNOTATIONS_H_
#define TESSALY_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define TESSALY_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TESSALY_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) TESSALY_THREAD_ATTRIBUTE(capability(x))
// An object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY TESSALY_THREAD_ATTRIBUTE(scoped_lockable)
// A member read and written only with the lock held.
#define GUARDED_BY(x) TESSALY_THREAD_ATTRIBUTE(guarded_by(x))
// A pointer whose target is read and written only with the lock held.
#define PT_GUARDED_BY(x) TESSALY_THREAD_ATTRIBUTE(pt_guarded_by(x))
// A function called with the locks held, which it leaves held.
#define REQUIRES(...) TESSALY_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function that must not be called with the locks held (it takes them).
#define EXCLUDES(...) TESSALY_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes the locks and returns with them held.
#define ACQUIRE(...) TESSALY_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// A function that releases locks held on entry.
#define RELEASE(...) TESSALY_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// A function that tries to take the lock and returns `x` when it did.
#define TRY_ACQUIRE(...) TESSALY_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// A function that returns a reference to the given lock.
#define RETURN_CAPABILITY(x) TESSALY_THREAD_ATTRIBUTE(lock_returned(x))
// A lock always taken before the given ones.
#define ACQUIRED_BEFORE(...) TESSALY_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
// A function the analysis skips: for what it cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS TESSALY_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif  // TESSALY_BASE_THREAD_ANNOTATIONS_H_
