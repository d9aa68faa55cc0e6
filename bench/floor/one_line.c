/* The least a program linked like velmo-agent does before it answers its first request: the
 * dynamic loader maps and relocates the same libraries and runs their initialisers, then the
 * program reads one line and answers it. The headless start benchmark measures it beside the
 * real program. */
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  char* line = NULL;
  size_t cap = 0;
  if (getline(&line, &cap, stdin) < 0) return 1;
  fputs("{\"id\":0,\"ok\":false}\n", stdout);
  fflush(stdout);
  free(line);
  return 0;
}
