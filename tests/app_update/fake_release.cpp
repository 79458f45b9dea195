// A stand-in for a released program: when started it writes "release 0.6.0"
// and its arguments to the file named by VLR_RELEASE_MARKER.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* marker = std::getenv("VLR_RELEASE_MARKER");
  if (!marker) return 2;
  std::FILE* out = std::fopen(marker, "w");
  if (!out) return 1;
  std::fputs("release 0.6.0", out);
  for (int i = 1; i < argc; ++i) std::fprintf(out, " %s", argv[i]);
  return std::fclose(out) == 0 ? 0 : 1;
}
