/*
 * A host that leaves with the monitor window shown and networks alive,
 * without unloading the library: the process must still exit cleanly.
 *
 * usage: exit_while_shown_host LIBRARY
 */
#include <stdio.h>

#include "tarvelo_loader.h"

int main(int argc, char **argv) {
  TarveloApi nn;
  int i, h;
  if (argc != 2 || !tarvelo_load(&nn, argv[1])) return 2;
  h = nn.Create();
  if (!nn.AddDense(h, 8, 8, 1)) return 3;
  for (i = 0; i < 100; ++i) nn.MSE_Push(1.0 / (i + 1));
  nn.MSE_Show(1);
  Sleep(300);
  printf("exiting with the monitor shown\n");
  fflush(stdout);
  return 0;
}
