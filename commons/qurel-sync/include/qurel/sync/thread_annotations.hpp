// Lock annotations that clang checks (its thread-safety analysis, -Wthread-safety): a mutex
// type is a capability, a member names the capability that guards it, a function names the
// capabilities it needs held (or not held), a guard type acquires in its constructor and
// releases in its destructor, and two capabilities may state their order. Under g++ the
// macros expand to nothing; scripts/thread-safety-check runs clang over the production
// sources and fails on a violation.
// Thread safety: macros only.
#pragma once

#if defined(__clang__)
#define QUREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUREL_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are capabilities (mutexes) of the given kind ("mutex").
#define QUREL_CAPABILITY(kind) QUREL_THREAD_ANNOTATION(capability(kind))
// On a class: an RAII guard that holds the capabilities its constructor acquires.
#define QUREL_SCOPED_CAPABILITY QUREL_THREAD_ANNOTATION(scoped_lockable)

// On a data member: read and written only with `mu` held (reads: at least shared).
#define QUREL_GUARDED_BY(mu) QUREL_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer member: what it points to is guarded by `mu`.
#define QUREL_PT_GUARDED_BY(mu) QUREL_THREAD_ANNOTATION(pt_guarded_by(mu))

// On a capability member: the order in which two capabilities are taken.
#define QUREL_ACQUIRED_BEFORE(...) QUREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QUREL_ACQUIRED_AFTER(...) QUREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds the capabilities (exclusively / at least shared).
#define QUREL_REQUIRES(...) QUREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUREL_REQUIRES_SHARED(...) QUREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On a function: it takes / gives back the capabilities (none named: the object itself).
#define QUREL_ACQUIRE(...) QUREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUREL_ACQUIRE_SHARED(...) QUREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QUREL_RELEASE(...) QUREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUREL_RELEASE_SHARED(...) QUREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QUREL_RELEASE_GENERIC(...) QUREL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: takes the capabilities when it returns `result` (true for a try_lock).
#define QUREL_TRY_ACQUIRE(...) QUREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QUREL_TRY_ACQUIRE_SHARED(...) QUREL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On a function: the caller must not hold the capabilities (the function takes them).
#define QUREL_EXCLUDES(...) QUREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it returns a reference to the capability `mu`.
#define QUREL_RETURN_CAPABILITY(mu) QUREL_THREAD_ANNOTATION(lock_returned(mu))
// On a function: it asserts that the calling thread holds the capability.
#define QUREL_ASSERT_CAPABILITY(mu) QUREL_THREAD_ANNOTATION(assert_capability(mu))
// On a function: the analysis skips its body (say why next to it).
#define QUREL_NO_THREAD_SAFETY_ANALYSIS QUREL_THREAD_ANNOTATION(no_thread_safety_analysis)
