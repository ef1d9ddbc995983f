#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  // "version" counts only as the sole argument.
  if (argc == 2 && std::string_view(argv[1]) == "version") {
    std::fprintf(stderr, "%s\n", QORSA_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: qorsad version\n");
  return 1;
}
