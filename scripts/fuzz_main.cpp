// main() for fuzz targets built in AFL++'s classic GCC mode, where the persistent-mode driver
// cannot be linked: runs LLVMFuzzerTestOneInput once on the file named on the command line
// (or on standard input). The fork server that the instrumenting assembler adds restarts it
// for every input.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
  if (!in) return 1;
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  if (in != stdin) std::fclose(in);
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}
