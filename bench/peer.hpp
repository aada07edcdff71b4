// Other programs a bench runs beside the core (peers to compare with, load makers, probes).
#pragma once
#include <cstdio>
#include <string>

namespace tessoray::bench {

// What a command writes to its standard output, to its end (empty when it could not start).
inline std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace tessoray::bench
