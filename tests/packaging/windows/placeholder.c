// Stands in for norvane.exe in the installer tests until the program links.
#include <stdio.h>
int main(void) {
  puts("norvane");
  return 0;
}
