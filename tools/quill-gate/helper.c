/*
 * quillgate: one TLS 1.0 connection to a gateway, relayed over standard input and output.
 *
 * Old gateways accept nothing newer than TLS 1.0 with AES128-SHA, which current TLS stacks
 * refuse by default; this program lowers OpenSSL's security level for its own connection
 * only, so the main program does not have to.
 *
 * Both directions carry messages: a 4-byte little-endian length, then that many bytes. The
 * first message out is the hello (one byte, 0), sent once the handshake is done, so the
 * caller learns that the gateway is reachable before it writes anything.
 *
 * Exit codes: 0 when input ended or the gateway closed cleanly, 1 on any failure, 2 for a
 * usage error.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

/* Largest message taken from standard input. */
#define MAX_MESSAGE 0x100000u
/* One TLS record's worth of plaintext: one read never returns more. */
#define READ_SIZE 16384

struct Node {
  unsigned char* Buf;
  uint32_t Len;
  struct Node* Next;
};

/* Filled by the reader thread, drained by the main thread. */
static pthread_mutex_t qlock = PTHREAD_MUTEX_INITIALIZER;
static struct Node* q_head;
static struct Node* q_tail;
static int stdin_eof;
/* The reader thread's nudge to the main thread's readiness wait: without it, a message from
 * the main program waits out the rest of that wait, and a TCP acknowledgement of the caller's
 * that waits 50 ms throttles its whole download. -1 when the pipe could not be made; the wait
 * then simply runs its course. */
static int wake_r = -1, wake_w = -1;

static void Nudge(void) {
  if (wake_w >= 0) {
    static const char One = 1;
    /* A full pipe already holds a nudge. */
    (void)!write(wake_w, &One, 1);
  }
}

/* Reads exactly n bytes; -1 when input ends or fails first. */
static int ReadFull(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

static int WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

static int WriteMsg(const unsigned char* data, uint32_t len) {
  unsigned char hdr[4] = {(unsigned char)len, (unsigned char)(len >> 8), (unsigned char)(len >> 16),
                          (unsigned char)(len >> 24)};
  if (WriteAll(STDOUT_FILENO, hdr, sizeof hdr) != 0) return -1;
  return WriteAll(STDOUT_FILENO, data, len);
}

/* A broken or oversized input is not an error of its own: it ends input, and what is
 * already queued still goes out. */
static void* StdinThread(void* arg) {
  (void)arg;
  for (;;) {
    unsigned char hdr[4];
    if (ReadFull(STDIN_FILENO, hdr, sizeof hdr) != 0) break;
    uint32_t len = (uint32_t)hdr[0] | (uint32_t)hdr[1] << 8 | (uint32_t)hdr[2] << 16 | (uint32_t)hdr[3] << 24;
    if (len > MAX_MESSAGE) break;
    unsigned char* buf = (unsigned char*)malloc(len ? len : 1);
    if (!buf) break;
    if (ReadFull(STDIN_FILENO, buf, len) != 0) {
      free(buf);
      break;
    }
    struct Node* node = (struct Node*)malloc(sizeof *node);
    if (!node) {
      free(buf);
      break;
    }
    node->Buf = buf;
    node->Len = len;
    node->Next = NULL;
    pthread_mutex_lock(&qlock);
    int was_empty = q_head == NULL;
    if (q_tail)
      q_tail->Next = node;
    else
      q_head = node;
    q_tail = node;
    pthread_mutex_unlock(&qlock);
    if (was_empty) Nudge();
  }
  pthread_mutex_lock(&qlock);
  stdin_eof = 1;
  pthread_mutex_unlock(&qlock);
  Nudge();
  return NULL;
}

static void FreeList(struct Node* n) {
  while (n) {
    struct Node* next = n->Next;
    free(n->Buf);
    free(n);
    n = next;
  }
}

/* Sends what is queued, then waits briefly for the gateway; returns an exit code to end
 * with, or -1 to go on. */
static int RelayOnce(SSL* ssl, int fd, unsigned char* rbuf) {
  pthread_mutex_lock(&qlock);
  struct Node* taken = q_head;
  q_head = q_tail = NULL;
  int eof = stdin_eof;
  pthread_mutex_unlock(&qlock);

  for (struct Node* n = taken; n; n = taken) {
    /* One write per message keeps the caller's frames in records of their own. */
    int w = SSL_write(ssl, n->Buf, (int)n->Len);
    taken = n->Next;
    free(n->Buf);
    free(n);
    if (w <= 0) {
      FreeList(taken);
      return 1;
    }
  }
  if (eof) return 0;

  /* Incoming data is seen only through the socket, which is why read-ahead stays off: a
   * record held in OpenSSL's buffer would not wake this wait. */
  fd_set rfds;
  FD_ZERO(&rfds);
  FD_SET(fd, &rfds);
  if (wake_r >= 0) FD_SET(wake_r, &rfds);
  struct timeval tv = {0, 50000};
  int top = wake_r > fd ? wake_r : fd;
  if (select(top + 1, &rfds, NULL, NULL, &tv) <= 0) return -1;
  if (wake_r >= 0 && FD_ISSET(wake_r, &rfds)) {
    char drain[64];
    while (read(wake_r, drain, sizeof drain) > 0) {
    }
  }
  if (!FD_ISSET(fd, &rfds)) return -1;

  int r = SSL_read(ssl, rbuf, READ_SIZE);
  if (r == 0) return 0;
  if (r < 0) return 1;
  if (WriteMsg(rbuf, (uint32_t)r) != 0) return 1;
  return -1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <host> <port> [sni]\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  const char* port = argv[2];
  const char* sni = argc > 3 ? argv[3] : NULL;
  /* A caller that went away must show up as a failed write, not end us silently. */
  signal(SIGPIPE, SIG_IGN);

  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = NULL;
  if (getaddrinfo(host, port, &hints, &list) != 0) {
    fputs("resolve failed\n", stderr);
    return 1;
  }
  int fd = -1;
  for (struct addrinfo* a = list; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      /* Each message is one record sent at once: a small one (an acknowledgement of the
       * caller's TCP) must not sit behind Nagle's wait for the previous one's ACK. */
      if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
        int one = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      break;
    }
    close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  if (fd < 0) {
    fputs("connect failed\n", stderr);
    return 1;
  }

  OPENSSL_init_ssl(0, NULL);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    fputs("SSL_CTX_new failed\n", stderr);
    return 1;
  }
  /* Set on the context, these win over a system configuration that raises the minimum
   * protocol or the security level. */
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "AES128-SHA");
  SSL_CTX_set_read_ahead(ctx, 0);
  /* The gateways' certificates are self-signed as a rule; the caller decided to trust it. */
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);

  SSL* ssl = SSL_new(ctx);
  if (!ssl || (sni && sni[0] && SSL_set_tlsext_host_name(ssl, sni) != 1) || SSL_set_fd(ssl, fd) != 1 ||
      SSL_connect(ssl) != 1) {
    fputs("SSL_connect failed\n", stderr);
    return 1;
  }
  fprintf(stderr, "quill-gate: connected %s:%s\n", host, port);

  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_r = wake[0];
    wake_w = wake[1];
  }
  pthread_t reader;
  if (pthread_create(&reader, NULL, StdinThread, NULL) != 0) {
    fputs("thread failed\n", stderr);
    return 1;
  }
  static const unsigned char Hello[1] = {0};
  if (WriteMsg(Hello, sizeof Hello) != 0) return 1;

  unsigned char rbuf[READ_SIZE];
  int code;
  while ((code = RelayOnce(ssl, fd, rbuf)) < 0) {
  }

  fputs("quill-gate: closing\n", stderr);
  /* One close notification, without waiting for the gateway's. */
  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  /* The reader thread may sit in a read of standard input; exit ends it. */
  exit(code);
}
