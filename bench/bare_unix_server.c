/* The bare operation beneath the service's IPC server, for the service
 * benchmark: binds and listens on a Unix stream socket, serves any number of
 * connections from one thread with poll() and echoes every frame back.
 *
 * Usage: bare_unix_server PATH [DIR [MODE]]
 * With DIR, every whole frame received is first stored durably as the service
 * stores a configuration push: its two halves go to two files in DIR, each
 * written to a fresh temporary file, flushed, renamed over its target, and the
 * directory flushed after the rename.
 * MODE gives the store the shape of the service's, to show what that shape
 * costs by itself: with 'r' both files are first read whole (a push must read
 * the records it replaces); with 'w' the store runs on a second thread, the
 * polling thread handing the frame over and waking on an eventfd when it is
 * stored, before it echoes (as the service keeps its socket thread off the
 * disk). One store is in flight at a time. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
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
static int g_read_first; /* MODE 'r' */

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

static void read_whole(const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", g_dir, name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return; /* not written yet */
  unsigned char buf[65536];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

static void store_frame(const unsigned char* body, size_t payload) {
  if (g_read_first) {
    read_whole("first.toml");
    read_whole("second.toml");
  }
  store_durably("first.toml", body, payload / 2);
  store_durably("second.toml", body + payload / 2, payload - payload / 2);
}

/* MODE 'w': the storing thread and the one store handed to it. */
static struct {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  const unsigned char* body; /* the store to make, NULL when none */
  size_t payload;
  int done_fd; /* eventfd the storing thread signals when it has stored */
} g_worker = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, NULL, 0, -1};

static void* storing_thread(void* unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&g_worker.mu);
    while (!g_worker.body) pthread_cond_wait(&g_worker.cv, &g_worker.mu);
    const unsigned char* body = g_worker.body;
    size_t payload = g_worker.payload;
    pthread_mutex_unlock(&g_worker.mu);
    store_frame(body, payload);
    pthread_mutex_lock(&g_worker.mu);
    g_worker.body = NULL;
    pthread_mutex_unlock(&g_worker.mu);
    uint64_t one = 1;
    if (write(g_worker.done_fd, &one, sizeof one) != sizeof one) abort();
  }
  return NULL;
}

/* Hands the store to the storing thread and sleeps in poll() on the eventfd
 * until it is made, as an event loop waits for its worker. */
static void store_on_worker(const unsigned char* body, size_t payload) {
  pthread_mutex_lock(&g_worker.mu);
  g_worker.body = body;
  g_worker.payload = payload;
  pthread_cond_signal(&g_worker.cv);
  pthread_mutex_unlock(&g_worker.mu);
  struct pollfd p = {g_worker.done_fd, POLLIN, 0};
  while (poll(&p, 1, -1) != 1) {
  }
  uint64_t n;
  if (read(g_worker.done_fd, &n, sizeof n) != sizeof n) abort();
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
      if (g_worker.done_fd >= 0) store_on_worker(body, payload);
      else store_frame(body, payload);
    }
    if (write_all(c->fd, c->buf + done, whole) != 0) return -1;
    done += whole;
  }
  memmove(c->buf, c->buf + done, c->len - done);
  c->len -= done;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4 || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) return 2;
  g_dir = argc >= 3 ? argv[2] : NULL;
  const char* mode = argc == 4 ? argv[3] : "";
  g_read_first = strchr(mode, 'r') != NULL;
  if (strchr(mode, 'w')) {
    pthread_t t;
    g_worker.done_fd = eventfd(0, EFD_CLOEXEC);
    if (g_worker.done_fd < 0 || pthread_create(&t, NULL, storing_thread, NULL) != 0) return 1;
  }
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
