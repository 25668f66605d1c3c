/* The sample's product: one program. */
#include <stdio.h>

int main(void) {
  puts("Hello from the CMake sample");
  return 0;
}
