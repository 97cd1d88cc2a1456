// A program that embeds Python 2.7 and waits before it initialises the interpreter:
// attaching to it must be refused with a message, and leave it to go on.
#include <Python.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  sleep(argc > 1 ? atoi(argv[1]) : 30);
  Py_Initialize();
  Py_Finalize();
  return 0;
}
