/* The bare operation beneath the service's IPC server, for the service
 * benchmark: binds and listens on a Unix stream socket, serves any number of
 * connections from one thread with poll() and echoes every frame back.
 *
 * Usage: bare_unix_server PATH [DIR]
 * With DIR, every whole frame received is first stored durably as the service
 * stores a configuration push: its two halves go to two files in DIR, each
 * written to a fresh temporary file, flushed, renamed over its target, and the
 * directory flushed after the rename. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { kMaxClients = 1024 };

struct client {
  int fd;
  unsigned char* buf; /* bytes received and not yet answered */
  size_t len, cap;
};

static const char* g_dir;

static int write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static void store_durably(const char* name, const unsigned char* p, size_t n) {
  char target[4096], tmp[4096];
  snprintf(target, sizeof target, "%s/%s", g_dir, name);
  snprintf(tmp, sizeof tmp, "%s/.%s.tmp", g_dir, name);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (write_all(fd, p, n) != 0 || fsync(fd) != 0 || close(fd) != 0) abort();
  if (rename(tmp, target) != 0) abort();
  int dfd = open(g_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) abort();
  close(dfd);
}

/* Length of the whole frame at the start of `p` (header and payload), or 0
 * while it has not all arrived: the header's two low bits give its length less
 * one, the rest of the little-endian header the payload length. */
static size_t whole_frame(const unsigned char* p, size_t n, size_t* header, size_t* payload) {
  if (n == 0) return 0;
  size_t h = (size_t)(p[0] & 3) + 1, v = 0;
  if (n < h) return 0;
  for (size_t i = 0; i < h; ++i) v |= (size_t)p[i] << (8 * i);
  v >>= 2;
  if (n < h + v) return 0;
  *header = h;
  *payload = v;
  return h + v;
}

/* Answers every whole frame in the buffer; -1 when the client must go. */
static int serve(struct client* c) {
  size_t done = 0, header, payload, whole;
  while ((whole = whole_frame(c->buf + done, c->len - done, &header, &payload)) != 0) {
    const unsigned char* body = c->buf + done + header;
    if (g_dir) {
      store_durably("first.toml", body, payload / 2);
      store_durably("second.toml", body + payload / 2, payload - payload / 2);
    }
    if (write_all(c->fd, c->buf + done, whole) != 0) return -1;
    done += whole;
  }
  memmove(c->buf, c->buf + done, c->len - done);
  c->len -= done;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) return 2;
  g_dir = argc == 3 ? argv[2] : NULL;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, argv[1]);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 1;
  unlink(argv[1]);
  if (bind(s, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(s, 1024) != 0) return 1;

  static struct pollfd fds[kMaxClients + 1];
  static struct client clients[kMaxClients];
  size_t count = 0;
  for (;;) {
    fds[0].fd = s;
    fds[0].events = count < kMaxClients ? POLLIN : 0;
    for (size_t i = 0; i < count; ++i) {
      fds[i + 1].fd = clients[i].fd;
      fds[i + 1].events = POLLIN;
      fds[i + 1].revents = 0;
    }
    if (poll(fds, count + 1, -1) < 0) continue;
    for (size_t i = count; i-- > 0;) {
      if (!fds[i + 1].revents) continue;
      struct client* c = &clients[i];
      if (c->cap - c->len < 65536) {
        c->cap = c->cap * 2 + 65536;
        c->buf = realloc(c->buf, c->cap);
        if (!c->buf) abort();
      }
      ssize_t n = read(c->fd, c->buf + c->len, c->cap - c->len);
      if (n > 0) c->len += (size_t)n;
      if (n <= 0 || serve(c) != 0) {
        close(c->fd);
        free(c->buf);
        clients[i] = clients[--count];
      }
    }
    if (fds[0].revents & POLLIN) {
      int fd = accept4(s, 0, 0, SOCK_CLOEXEC);
      if (fd >= 0) clients[count++] = (struct client){fd, NULL, 0, 0};
    }
  }
}
