// The crash report: "crash.log" in the data folder stays empty during a run
// and receives the failure's message and the stacks of the failing thread
// and then of every other thread when the program dies of a fatal signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or an uncaught exception. The
// report also goes to standard error. A non-empty "crash.log" at the next
// start is moved to "crash-prev.log" and mentioned in the log.
//
// The other threads are asked for their stacks with the signal SIGRTMIN+5
// (on Linux); a thread that blocks it is named in the report without a stack.
#pragma once

#include <functional>
#include <string>

namespace vtl::app {

// Call once at start, on the main thread. The calling thread gets an
// alternate signal stack so a stack overflow is reported too; in the program
// every other thread gets one when it starts (threadstart.cpp).
void keepCrashReport(const std::string& dataDir, const std::function<void(const std::string&)>& log);

// Gives the calling thread its own alternate signal stack (freed when the
// thread ends). Without it a crash of that thread is still reported, except
// for an overflow of its stack.
void prepareThreadForCrashReport();
// Whether the calling thread has an alternate signal stack.
bool threadHasCrashStack();

}  // namespace vtl::app
