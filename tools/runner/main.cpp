// The headless runner: the whole core without a display, driven by JSON lines on stdin.
//
//   in:  {"id":1,"cmd":"settings_get","args":{},"window":"main"}
//        {"id":2,"cmd":"sound_write","bytes":"<base64>","headers":{"x-name":"a.mp3"}}
//        {"advance_ms":1300}   moves the virtual clock (with --virtual-clock)
//        {"wait_ms":500}       waits in real time for events still due
//        {"second_start":["tessoray","tessoray://auth/callback?..."]}
//   out: {"id":1,"ok":true,"result":...} | {"id":1,"ok":false,"error":"..."}
//        {"id":2,"ok":true,"bytes":"<base64>"}
//        {"event":"boot://status","target":"splash","payload":...}
#include <cstdio>
#include <iostream>
#include "core/lib.hpp"
#include "shell/headless/runner.hpp"

using namespace tessoray;


int main(int argc, char** argv) {
  runner::Options opts;
  if (auto err = runner::parse_options(argc, argv, opts); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  return runner::run(opts, std::cin, std::cout);
}
