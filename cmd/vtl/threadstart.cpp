// Every thread of the program gets an alternate signal stack before it runs,
// so that a stack overflow on any of them still reaches the crash handler
// (without one, the handler has no stack to run on and the process dies
// without a report). Threads are started by our code, by the standard
// library and by the libraries we use (the HTTP server's connections, the
// resolver of libcurl), so the one place all of them pass is pthread_create:
// this definition takes its place in the program and hands every start
// routine over to the next pthread_create (the C library's, or a
// sanitizer's) wrapped in one that installs the stack first.
//
// Linked only into the program and the crash tests (not into vtl_lib), so
// other test programs keep the plain thread start.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <new>

#include "cmd/vtl/crash.hpp"

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
  void* (*fn)(void*);
  void* arg;
};

void* startWithSignalStack(void* raw) {
  Start s = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  // Without memory for it the thread still runs, only without the stack.
  vtl::app::prepareThreadForCrashReport();
  return s.fn(s.arg);
}

CreateFn nextCreate() {
  static CreateFn next = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  CreateFn next = nextCreate();
  if (!next) return EAGAIN;
  auto* s = new (std::nothrow) Start{fn, arg};
  if (!s) return EAGAIN;
  int rc = next(thread, attr, startWithSignalStack, s);
  if (rc != 0) delete s;
  return rc;
}
