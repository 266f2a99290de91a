// The program's entry: everything happens in `run`.
#include "run.hpp"

#ifdef DIRA_EMBEDDED_ASSETS
#include "app/assets/assets.hpp"
#endif

int main(int argc, char** argv) {
#ifdef DIRA_EMBEDDED_ASSETS
  dira::app::run(argc, argv, dira::app::embedded_assets());
#else
  dira::app::run(argc, argv, dira::app::no_assets());
#endif
}
