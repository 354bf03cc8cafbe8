#include "kube/runtime/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace enactor::kube {

Context SetupSignalHandler() {
  static Context stop = Context::Background();
  static bool installed = false;
  if (installed) return stop;
  installed = true;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Every thread started after this inherits the mask; one thread takes the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = Context::Background().WithCancel();
  stop = ctx;
  std::thread([set, cancel = cancel]() mutable {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
    sigwait(&set, &sig);
    _exit(1);
  }).detach();
  return stop;
}

}  // namespace enactor::kube
