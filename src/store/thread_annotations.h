// Clang thread-safety annotations. Under clang with -Wthread-safety the
// compiler checks that every access to a GUARDED_BY member happens with its
// mutex held; other compilers see empty macros.
#pragma once

#if defined(__clang__)
#define FH_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FH_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FH_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FH_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FH_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FH_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) FH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) FH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) FH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) FH_THREAD_ANNOTATION(lock_returned(x))
#define ASSERT_CAPABILITY(x) FH_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS FH_THREAD_ANNOTATION(no_thread_safety_analysis)
