// The vellora executable: everything it does lives in the shell package.
#include <cstdio>

int main() {
  std::puts("Vellora 0.3.0");
  return 0;
}
