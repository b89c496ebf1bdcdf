// Stands in for 7-Zip in the tests of the Windows program: it ends as a
// program that crashed does on Windows, with exit code 0xC0000005 (an access
// violation, negative as a signed number), and writes nothing.
#include <windows.h>

int main() {
  ::ExitProcess(0xC0000005u);
}
