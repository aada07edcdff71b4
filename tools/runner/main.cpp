// The headless runner: the whole core without a display, driven by JSON lines on stdin.
//
//   in:  {"id":1,"cmd":"settings_get","args":{},"window":"main"}
//        {"id":2,"cmd":"sound_write","bytes":"<base64>","headers":{"x-name":"a.mp3"}}
//        {"advance_ms":1300}   moves the virtual clock (with --virtual-clock)
//        {"wait_ms":500}       waits in real time for events still due
//        {"await":1}           holds the next lines until answer 1 is out
//        {"await_event":"update://state","count":2}   ... until that event came twice
//        {"second_start":["tessoray","tessoray://auth/callback?..."]}
//   out: {"id":1,"ok":true,"result":...} | {"id":1,"ok":false,"error":"..."}
//        {"id":2,"ok":true,"bytes":"<base64>"}
//        {"event":"boot://status","target":"splash","payload":...}
#include <cstdio>
#include <iostream>
#include <string_view>
#include "core/lib.hpp"
#include "shell/headless/runner.hpp"

using namespace tessoray;


int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::puts(TESSORAY_VERSION);
    return 0;
  }
  runner::Options opts;
  opts.argv.assign(argv, argv + argc);
  if (auto err = runner::parse_options(argc, argv, opts); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  return runner::run(opts, std::cin, std::cout);
}
