// noise-vectors FILE: checks our Noise implementation against a file of test vectors in
// the common JSON format. Prints "N passed, M failed" and exits 1 on any failure (2 when
// the file cannot be read); vectors of other protocols are skipped and reported on stderr.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/crypto/noise/test_vectors.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: noise-vectors FILE\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) {
    fmt::print(stderr, "noise-vectors: cannot read {}\n", argv[1]);
    return 2;
  }
  auto report = korvik::crypto::noise::run_test_vectors(text.str());
  if (!report) {
    fmt::print(stderr, "noise-vectors: {}: {}\n", argv[1], report.error());
    return 2;
  }
  for (const auto& failure : report->failures) fmt::print(stderr, "{}\n", failure);
  if (report->skipped != 0) fmt::print(stderr, "{} skipped (other protocols)\n", report->skipped);
  fmt::print("{} passed, {} failed\n", report->passed, report->failed);
  return report->failed == 0 ? 0 : 1;
}
