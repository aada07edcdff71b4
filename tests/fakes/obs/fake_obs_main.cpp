// The fake OBS as a program, for clients written in other languages: prints "PORT <n>"
// once it listens and serves until its standard input closes.
//   fake-obs-server [--password TEXT]
#include <iostream>
#include <string>

#include "fake_obs.hpp"

int main(int argc, char** argv) {
  tessoray::fakes::FakeObs obs;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--password") obs.set_password(std::string(argv[i + 1]));
  obs.set_scenes({"Main Scene", "BRB"}, "Main Scene");
  obs.set_inputs({{"Mic/Aux", "pulse_input_capture", false, {}}});
  std::cout << "PORT " << obs.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
