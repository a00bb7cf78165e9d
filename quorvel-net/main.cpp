#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"Quorvel: the privileged network helper", "quorvel_net"};
  CLI11_PARSE(app, argc, argv);
  return 0;
}
