// The program's entry: everything happens in `run`.
#include "app/assets/assets.hpp"
#include "app/src/run.hpp"

int main(int argc, char** argv) {
  dira::app::run(argc, argv, dira::app::embedded_assets());
}
