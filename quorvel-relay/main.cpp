#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"Quorvel: the relay server", "quorvel_relay"};
  CLI11_PARSE(app, argc, argv);
  return 0;
}
