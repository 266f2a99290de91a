// A launch of a program that uses the single-instance service, for the tests: it tries to be
// the first instance under DIRA_PROBE_ID, from the folder DIRA_PROBE_CWD, and prints the outcome
// ("first", "forwarded" or "error: ...") after whatever the service logged.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "platform/log/log.hpp"
#include "shell/services.hpp"

int main(int argc, char** argv) {
  if (!dira::log::install(dira::log::Filter::defaults(), false)) return 3;
  if (const char* cwd = std::getenv("DIRA_PROBE_CWD"); cwd != nullptr && chdir(cwd) != 0) return 4;
  const char* id = std::getenv("DIRA_PROBE_ID");
  std::vector<std::string> args(argv, argv + argc);
  auto started = dira::shell::start_single_instance(id != nullptr ? id : "org.example.probe", args,
                                                    [](std::vector<std::string>, std::string) {});
  if (!started) {
    std::printf("error: %s\n", started.error().c_str());
    return 1;
  }
  std::printf("%s\n",
              std::holds_alternative<dira::shell::Forwarded>(*started) ? "forwarded" : "first");
  return 0;
}
