// The disk's share of an intake, alone: every file of SRC_DIR written into
// DEST_DIR the way the program saves a document (an unnamed temporary file,
// written, synced, given a temporary name, renamed into place). Together
// with curl's download of the same files this is the floor of the intake.
//
//   bench_durable_writes SRC_DIR DEST_DIR
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int copy_one(const char* src, const char* dest_dir, const char* name, char* buf, size_t cap) {
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  ssize_t n = read(in, buf, cap);
  close(in);
  if (n < 0) return -1;
  int fd = open(dest_dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  char self[64], temp[4096], final_path[4096];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  snprintf(temp, sizeof temp, "%s/.part-%s", dest_dir, name);
  snprintf(final_path, sizeof final_path, "%s/%s", dest_dir, name);
  int ok = write(fd, buf, (size_t)n) == n && fsync(fd) == 0 &&
           linkat(AT_FDCWD, self, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) == 0 && rename(temp, final_path) == 0;
  close(fd);
  return ok ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SRC_DIR DEST_DIR\n", argv[0]);
    return 2;
  }
  DIR* d = opendir(argv[1]);
  if (!d) {
    perror(argv[1]);
    return 1;
  }
  size_t cap = 64u << 20;
  char* buf = malloc(cap);
  struct dirent* e;
  int count = 0;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    char src[4096];
    snprintf(src, sizeof src, "%s/%s", argv[1], e->d_name);
    if (copy_one(src, argv[2], e->d_name, buf, cap) != 0) {
      perror(e->d_name);
      return 1;
    }
    ++count;
  }
  closedir(d);
  free(buf);
  printf("%d files written\n", count);
  return 0;
}
