#include <cstdio>

int main() {
  std::puts("Vantrel " VTL_VERSION);
  return 0;
}
