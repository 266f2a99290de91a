// dira-dev-service: the local development service that `make demo` runs Tillerform Dira against.
//
//   dira-dev-service [--port N] [--ready-file PATH]
//
// It serves on 127.0.0.1 until SIGINT or SIGTERM. With --ready-file, the service's base URL is
// written to PATH once both servers listen, so a script can wait for it.

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "tools/dev_service.hpp"

int main(int argc, char** argv) {
  int port = 0;
  std::string ready_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--ready-file" && i + 1 < argc) {
      ready_file = argv[++i];
    } else {
      std::fputs("usage: dira-dev-service [--port N] [--ready-file PATH]\n", stderr);
      return 2;
    }
  }

  // The servers' threads inherit this mask, so the signals reach only the wait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  dira::tools::DevService service(port);
  if (!service.running()) {
    std::fputs("dira-dev-service: could not listen on 127.0.0.1\n", stderr);
    return 1;
  }
  fmt::print("Tillerform development service on {}\n", service.base_url());
  fmt::print("  console (send prints): {}/\n", service.base_url());
  fmt::print("  simulated Moonraker printer: {}\n", service.printer_url());
  std::fflush(stdout);
  if (!ready_file.empty()) {
    std::ofstream out(ready_file + ".part");
    out << service.base_url() << '\n';
    out.close();
    std::rename((ready_file + ".part").c_str(), ready_file.c_str());
  }

  int received = 0;
  sigwait(&signals, &received);
  fmt::print("dira-dev-service: stopping\n");
  return 0;
}
