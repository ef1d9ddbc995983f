#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::printf("qorsa-cli version %s\n", QORSA_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: qorsa-cli version\n");
  return 1;
}
