// Signed packages for the updater's tests, made with Debian's minisign and tar: a key
// pair, a version folder with a stand-in program inside, its archive and its signature.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "util/text.hpp"

namespace tessoray::test::kit {
namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream i(p, std::ios::binary);
  std::stringstream s;
  s << i.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), executable ? 0755 : 0644);
}

// Runs a shell command; its output, or a test failure.
inline std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) {
    ADD_FAILURE() << "could not run " << cmd;
    return out;
  }
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int rc = ::pclose(f);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

inline std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

struct Key {
  fs::path pub, sec;
  std::string public_file() const { return slurp(pub); }
  // The key as the configuration carries it: its one base64 line.
  std::string line() const {
    std::istringstream in(public_file());
    std::string l, last;
    while (std::getline(in, l))
      if (!l.empty() && !l.starts_with("untrusted comment:")) last = l;
    return last;
  }
};

inline Key make_key(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  Key k{dir / (name + ".pub"), dir / (name + ".key")};
  sh("minisign -G -W -f -p " + quote(k.pub) + " -s " + quote(k.sec));
  return k;
}

// The signature file of `file`, as the feed carries it: the file's text in base64.
inline std::string sign(const Key& k, const fs::path& file, bool legacy = false, const std::string& trusted = "") {
  fs::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
  std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(k.sec) + " -m " + quote(file) +
                    " -x " + quote(sig);
  if (!trusted.empty()) cmd += " -t '" + trusted + "'";
  sh(cmd);
  return util::base64_encode(slurp(sig));
}

// A stand-in for the program of a version: it answers --version, and when started it
// prints one JSON line (which a runner's reader sees) and notes its arguments in the
// test's private folder.
inline std::string standin_program(const std::string& version, const std::string& answers_version = "") {
  const std::string v = answers_version.empty() ? version : answers_version;
  return "#!/bin/sh\n"
         "if [ \"$1\" = --version ]; then echo " + v + "; exit 0; fi\n"
         "echo '{\"event\":\"standin\",\"target\":\"all\",\"payload\":{\"version\":\"" + version + "\"}}'\n"
         "echo \"$@\" > \"${TESSORAY_TEST_ROOT:-/tmp}/standin-" + version + ".txt\"\n"
         "exit 0\n";
}

// A version folder with the stand-in program under `program`, and its archive.
inline fs::path make_package(const fs::path& dir, const std::string& program, const std::string& version,
                             const std::string& answers_version = "", std::size_t filler = 0) {
  fs::path folder = dir / ("pkg-" + version);
  fs::remove_all(folder);
  spit(folder / program, standin_program(version, answers_version), true);
  spit(folder / "resources" / "notes.txt", "release notes for " + version + "\n");
  if (filler) spit(folder / "resources" / "data.bin", std::string(filler, 'd'));
  fs::path tar = dir / ("tessoray-" + version + ".tar");
  sh("tar -C " + quote(folder) + " -cf " + quote(tar) + " .");
  return tar;
}

}  // namespace tessoray::test::kit
