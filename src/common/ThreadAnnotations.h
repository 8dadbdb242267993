/*
 * Defines macros that let types, fields and functions declare lock capabilities, guarded data and
 * lock order for Clang's compile-time checker. Under any other compiler every macro expands to
 * nothing, so annotated code builds unchecked.
 */
#pragma once

// Clang thread-safety analysis attributes; empty for other compilers.
#if defined(__clang__)
#define QB_TSA(x) __attribute__((x))
#else
// The argument is dropped unseen, so attribute names other compilers reject never reach them.
#define QB_TSA(x)
#endif

#define CAPABILITY(x) QB_TSA(capability(x))
// For guard types whose constructor acquires and destructor releases a capability.
#define SCOPED_CAPABILITY QB_TSA(scoped_lockable)
#define GUARDED_BY(x) QB_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QB_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QB_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QB_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QB_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QB_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QB_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QB_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QB_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QB_TSA(lock_returned(x))
#define ASSERT_CAPABILITY(x) QB_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS QB_TSA(no_thread_safety_analysis)
