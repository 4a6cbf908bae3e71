// Lock rules the compiler checks: clang's thread-safety analysis reads these
// attributes (built with -Wthread-safety in the clang build); other compilers
// see nothing. KivMutex is the capability; a field says which mutex guards
// it, a function which mutex it expects held.
#pragma once

#if defined(__clang__)
#define VP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) VP_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY VP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mutex) VP_THREAD_ANNOTATION(guarded_by(mutex))
#define PT_GUARDED_BY(mutex) VP_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define REQUIRES(...) VP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VP_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VP_THREAD_ANNOTATION(no_thread_safety_analysis)
