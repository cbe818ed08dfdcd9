/*
 * Formats a log line into a fixed buffer, cutting text beyond 2047 bytes.
 */
#include "internal/engine/run.hpp"

#include <cstdarg>
#include <cstdio>

namespace vtl::engine {

void runHost::logf(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  log(buf);
}

}  // namespace vtl::engine
