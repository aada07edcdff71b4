// Serves the cloud stand-in on 127.0.0.1 (a port the system chooses) and prints its origin
// on the first line, so that a developer can sign in without the real service. Ends on
// SIGINT or SIGTERM, or when the process that started it ends.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <iostream>

#include "cloud_fake.hpp"

int main() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start
  tessoray::fakes::CloudFake cloud;
  std::cout << cloud.origin() << std::endl;
  std::cerr << "cloud stand-in listening on " << cloud.origin() << " (sign-in accepts anyone)" << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
