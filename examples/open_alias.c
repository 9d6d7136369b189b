/*
 * open_alias: reads a file through a server alias with libvorndex.
 *
 *   open_alias DIRECTORY FILE
 *
 * Composes DIRECTORY and FILE (a directory such as //alpha/etc on a server
 * whose section in vorndex.ini has a "Connect" value is resolved by that
 * server), prints the composed path, then opens the file (through the
 * alias when the path names an aliased server) and prints its lines. When
 * the path cannot be composed or the file cannot be opened or read, it
 * prints the errno value the library reports and its diagnostics, one a
 * line as "SQLSTATE native-error message", and exits with 1. The messages
 * are the library's own (German, Windows-1252).
 *
 * Build against an installed libvorndex:
 *   cc open_alias.c $(pkg-config --cflags --libs vorndex) -o open_alias
 * or with CMake: find_package(vorndex CONFIG) and vorndex::vorndex.
 */
#include <stdio.h>
#include <string.h>

#include <vorndex/vorndex.h>

/* One line per record; a record equal to the one before it (each step of a
 * request that goes on after a failed connect repeats its refusal) is shown
 * once. */
static void print_diagnostics(const VxDiagArea* area) {
  char previous[VX_SQLSTATE_SIZE + VX_DIAG_MESSAGE_SIZE + 16] = "";
  int32_t count = VxDiagRecordCount(area);
  int32_t i;
  for (i = 1; i <= count; ++i) {
    char state[VX_SQLSTATE_SIZE];
    char message[VX_DIAG_MESSAGE_SIZE];
    char line[sizeof previous];
    int32_t native = 0;
    if (VxDiagGetRecord(area, i, state, &native, NULL, message, (int32_t)sizeof message, NULL) < 0) break;
    /* A system text brings its own line end. */
    message[strcspn(message, "\r\n")] = '\0';
    sprintf(line, "%s %ld %s", state, (long)native, message);
    if (strcmp(line, previous) == 0) continue;
    fprintf(stderr, "%s\n", line);
    strcpy(previous, line);
  }
}

int main(int argc, char** argv) {
  char path[VX_PATH_SIZE];
  char line[1024];
  VxDiagArea* area;
  VxRemoteFile* file;
  VxReturn rc;
  int error = 0;
  int status = 0;

  if (argc != 3) {
    fprintf(stderr, "usage: open_alias DIRECTORY FILE\n");
    return 2;
  }
  area = VxDiagCreate(NULL);
  if (area == NULL) {
    fprintf(stderr, "open_alias: out of memory\n");
    return 1;
  }
  rc = VxComposePath(area, argv[1], VX_SQL_NTS, argv[2], VX_SQL_NTS, path, (int32_t)sizeof path);
  if (rc < 0) {
    fprintf(stderr, "open_alias: cannot compose the path (return code %d):\n", (int)rc);
    print_diagnostics(area);
    VxDiagDestroy(area);
    return 1;
  }
  if (rc == VX_SQL_SUCCESS_WITH_INFO) print_diagnostics(area);
  printf("path: %s\n", path);

  VxDiagClear(area);
  file = VxRemoteFileOpen(area, path, "r", &error);
  if (file == NULL) {
    fprintf(stderr, "open_alias: cannot open %s: error %d\n", path, error);
    print_diagnostics(area);
    VxDiagDestroy(area);
    return 1;
  }
  VxDiagDestroy(area);
  while (VxRemoteFileGets(line, (int32_t)sizeof line, file, &error) != NULL) fputs(line, stdout);
  if (error != 0) {
    fprintf(stderr, "open_alias: cannot read %s: error %d\n", path, error);
    status = 1;
  }
  if (VxRemoteFileClose(file, &error) != 0) {
    fprintf(stderr, "open_alias: cannot close %s: error %d\n", path, error);
    status = 1;
  }
  return status;
}
