#pragma once

// Thread-safety annotations: which lock guards a field, which locks a function needs, takes
// or gives back. Under clang they are the attributes that -Wthread-safety checks at compile
// time, and the clang build treats every finding as an error; under GCC they expand to
// nothing. A comment saying "guarded by" is read by nobody; these are read by the compiler.
//
// They work with capabilities, that is with types that carry the capability attribute:
// qz::sync::Mutex (core/sync/mutex.h) does, std::mutex of libstdc++ does not.
//
//   sync::Mutex mu_;
//   int n_ QZ_GUARDED_BY(mu_) = 0;
//   void addLocked(int k) QZ_REQUIRES(mu_);
//
// A field is read or written only while its lock is held; a function marked QZ_REQUIRES is
// called only with the lock held, one marked QZ_EXCLUDES only without it. A lock that is not
// a member can be named through the function that returns it (QZ_GUARDED_BY(globalMutex())).
// The analysis does not follow aliases: when two expressions name the same lock at run time
// (a subscriber's owner and `this`), say so with a function marked QZ_ASSERT_CAPABILITY that
// checks it. QZ_NO_THREAD_SAFETY_ANALYSIS switches the check off for one function; use it only
// where the locking cannot be expressed, with a comment why.

#if defined(__clang__)
#define QZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QZ_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks; `name` appears in the compiler's messages ("mutex").
#define QZ_CAPABILITY(name) QZ_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime (RAII guards such as sync::MutexLock).
#define QZ_SCOPED_CAPABILITY QZ_THREAD_ANNOTATION(scoped_lockable)

// The field may be read or written only with lock `x` held.
#define QZ_GUARDED_BY(x) QZ_THREAD_ANNOTATION(guarded_by(x))
// What the pointer (or smart pointer) field points to may be used only with lock `x` held;
// the pointer itself is not guarded.
#define QZ_PT_GUARDED_BY(x) QZ_THREAD_ANNOTATION(pt_guarded_by(x))

// The function must be called with the locks held, and returns with them held.
#define QZ_REQUIRES(...) QZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function must be called without the locks held (it takes them itself).
#define QZ_EXCLUDES(...) QZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes the locks (or, on a scoped capability's constructor, the lock it guards)
// and returns with them held.
#define QZ_ACQUIRE(...) QZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function gives back the locks held on entry.
#define QZ_RELEASE(...) QZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function tries to take the locks; its result is `success` when it did.
#define QZ_TRY_ACQUIRE(...) QZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// After the call, the analysis takes lock `x` as held; the function checks at run time that
// it is (or that it is the same lock as one that is held).
#define QZ_ASSERT_CAPABILITY(x) QZ_THREAD_ANNOTATION(assert_capability(x))
// The function returns (a reference to) lock `x`: callers may use the result in its place.
#define QZ_RETURN_CAPABILITY(x) QZ_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off inside one function. Only where the locking cannot be expressed.
#define QZ_NO_THREAD_SAFETY_ANALYSIS QZ_THREAD_ANNOTATION(no_thread_safety_analysis)
