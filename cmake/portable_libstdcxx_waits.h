// Forced into every C++ source of the self-contained Linux build, after the
// C++ library's configuration (cmake/VqkPortable.cmake). Built against glibc
// 2.31, libstdc++'s timed waits call glibc 2.30's clock-taking functions
// (pthread_cond_clockwait, pthread_mutex_clocklock, pthread_rwlock_clock*),
// which older systems lack; without them it waits as it does on any older
// glibc, so the files run on glibc 2.28 (Red Hat Enterprise Linux 8).
#pragma once

#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
