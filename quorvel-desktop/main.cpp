/*
 * Passes the arguments to `desktop_main`, whose result becomes the exit code.
 */
#include "quorvel/desktop/start/desktop_main.h"

int main(int argc, char** argv) {
  return quorvel::desktop::desktop_main(argc, argv);
}
