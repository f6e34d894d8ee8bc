// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// lock guards which field, which functions must be called with a lock held,
// which take or release one. The compiler then checks every access to an
// annotated field and every call of an annotated function. Other compilers
// see nothing.
//
// A header of another library may have defined these names already (they
// are the customary ones); its definitions mean the same and are kept.
#pragma once

#if defined(__clang__)
#define ORVN_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define ORVN_THREAD_ANNOTATION_(x)
#endif

// A class that is a lock.
#ifndef CAPABILITY
#define CAPABILITY(x) ORVN_THREAD_ANNOTATION_(capability(x))
#endif
// A class whose objects hold a lock from construction to destruction.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY ORVN_THREAD_ANNOTATION_(scoped_lockable)
#endif
// The field may be read or written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) ORVN_THREAD_ANNOTATION_(guarded_by(x))
#endif
// What the pointer (or smart pointer) points at is guarded by the lock.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) ORVN_THREAD_ANNOTATION_(pt_guarded_by(x))
#endif
// The caller must hold the locks.
#ifndef REQUIRES
#define REQUIRES(...) ORVN_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#endif
// The caller must hold the locks, shared at least.
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) ORVN_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#endif
// The function takes the locks shared (and returns holding them so).
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) ORVN_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#endif
// The function releases shared holds of the locks.
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) ORVN_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#endif
// The function releases the locks, however they are held (a scoped holder
// that may hold either way).
#ifndef RELEASE_GENERIC
#define RELEASE_GENERIC(...) ORVN_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#endif
// The function checks at run time that the lock is held, shared at least.
#ifndef ASSERT_SHARED_CAPABILITY
#define ASSERT_SHARED_CAPABILITY(x) ORVN_THREAD_ANNOTATION_(assert_shared_capability(x))
#endif
// The function takes the locks (and returns holding them).
#ifndef ACQUIRE
#define ACQUIRE(...) ORVN_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#endif
// The function releases the locks.
#ifndef RELEASE
#define RELEASE(...) ORVN_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#endif
// The function checks at run time that the lock is held (and does not
// return otherwise); the analysis takes it as held from there on.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) ORVN_THREAD_ANNOTATION_(assert_capability(x))
#endif
// The function is left out of the analysis: for a lock taken in one
// function and released in another through a member the analysis cannot
// name (core::OperationLock).
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS ORVN_THREAD_ANNOTATION_(no_thread_safety_analysis)
#endif
