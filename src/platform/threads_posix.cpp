/*
 * Sets the calling thread's name through pthread_setname_np and ignores the result.
 */
#include <pthread.h>

#include "platform/threads.h"

namespace kestrune {

void SetCurrentThreadName(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace kestrune
