// The qel command line. Until the sensor exists it knows one command.
#include <cstdio>
#include <cstring>

#include "foundation/version/version.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("qel %s (built %s)\n", qel::version::GetVersion().c_str(),
                qel::version::GetBuildDate().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: qel version\n");
  return 2;
}
