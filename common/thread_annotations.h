// Lock annotations that Clang's thread-safety analysis checks
// (-Wthread-safety): which mutex guards which field, and which functions take,
// release or need it. Other compilers see empty macros; the annotations never
// change what the code does.
#pragma once

#if defined(__clang__)
#define VQK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VQK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VQK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VQK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VQK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VQK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VQK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VQK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VQK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VQK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VQK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VQK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VQK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VQK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VQK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VQK_THREAD_ANNOTATION(no_thread_safety_analysis)
