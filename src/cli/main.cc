// The qel command line. Until the sensor exists it knows one command.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("qel %s (built %s)\n", QEL_VERSION, QEL_BUILD_DATE);
    return 0;
  }
  std::fprintf(stderr, "usage: qel version\n");
  return 2;
}
