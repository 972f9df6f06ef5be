/* The bare operation beneath the service's IPC server, for the service
 * benchmark: binds and listens on a Unix stream socket, accepts connections one
 * at a time and echoes every byte back. Usage: bare_unix_server PATH */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2 || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) return 2;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, argv[1]);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 1;
  unlink(argv[1]);
  if (bind(s, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(s, 1024) != 0) return 1;
  for (;;) {
    int c = accept(s, 0, 0);
    if (c < 0) continue;
    char buf[65536];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) {
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(c, buf + off, (size_t)(n - off));
        if (w <= 0) break;
        off += w;
      }
    }
    close(c);
  }
}
