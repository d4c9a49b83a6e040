/*
 * netdelay: holds every packet of one NFQUEUE queue for a fixed delay, in
 * arrival order, then lets it through. The lab's link delay (the kernel here
 * has no netem). Run it inside the namespace whose iptables rule sends
 * packets to the queue:
 *
 *   netdelay -q QUEUE -d MS [-n CAP]
 *
 * It prints "ready" once bound to the queue (add the rule after that: a queue
 * without a listener drops everything). At most CAP packets are held (default
 * 4096); a packet beyond that is dropped and counted. SIGTERM or SIGINT
 * release what is held and end it; it then prints one line of its own
 * accuracy: packets, drops, mean and p99 lateness (time past the due time at
 * which the verdict went out).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <arpa/inet.h>
#include <limits.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

enum {
  CAP_DEFAULT = 4096,
  CAP_MAX = 1 << 20,
  DELAY_MAX_MS = 10000,
  /* Lateness histogram: 10 us bins up to 100 ms, then one overflow bin. */
  HIST_BIN_NS = 10000,
  HIST_BINS = 10000,
  RECV_BUF = 65536,
};

struct held {
  uint32_t id;
  int64_t due_ns;
};

struct state {
  struct held *ring; /* FIFO: due times only grow, as the delay is fixed */
  uint32_t cap, head, count;
  int64_t delay_ns;
  uint64_t packets, released, dropped_full, verdict_errors, recv_overruns, timed;
  uint64_t hist[HIST_BINS + 1];
  long double late_sum_ns;
  int64_t late_max_ns;
  struct nfq_q_handle *qh;
};

static volatile sig_atomic_t netdelay_stop;

static void on_stop(int sig) {
  (void)sig;
  netdelay_stop = 1;
}

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int parse_uint(const char *s, unsigned long max, unsigned long *out) {
  char *end;
  errno = 0;
  if (!s || !*s || *s == '-') return -1;
  unsigned long v = strtoul(s, &end, 10);
  if (errno || *end || v > max) return -1;
  *out = v;
  return 0;
}

static void record_lateness(struct state *st, int64_t late) {
  if (late < 0) late = 0;
  st->timed++;
  st->late_sum_ns += late;
  if (late > st->late_max_ns) st->late_max_ns = late;
  int64_t bin = late / HIST_BIN_NS;
  st->hist[bin < HIST_BINS ? bin : HIST_BINS]++;
}

static int on_packet(struct nfq_q_handle *qh, struct nfgenmsg *msg, struct nfq_data *nfa, void *data) {
  (void)msg;
  struct state *st = data;
  struct nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return 0;
  uint32_t id = ntohl(ph->packet_id);
  st->packets++;
  if (st->count == st->cap) {
    st->dropped_full++;
    if (nfq_set_verdict(qh, id, NF_DROP, 0, NULL) < 0) st->verdict_errors++;
    return 0;
  }
  struct held *h = &st->ring[(st->head + st->count) % st->cap];
  h->id = id;
  h->due_ns = now_ns() + st->delay_ns;
  st->count++;
  return 0;
}

/*
 * Lets through every packet that is due (all of them when `all`). One batch
 * verdict covers every queued packet up to the last due id, which is exactly
 * the due ones: the kernel numbers packets in arrival order and the ring
 * holds them in that order.
 */
static void release_due(struct state *st, int all) {
  int64_t t = now_ns();
  uint32_t n = 0, last_id = 0;
  while (st->count > 0) {
    struct held *h = &st->ring[st->head];
    if (!all && h->due_ns > t) break;
    if (!all) record_lateness(st, t - h->due_ns);
    last_id = h->id;
    st->head = (st->head + 1) % st->cap;
    st->count--;
    n++;
  }
  if (n == 0) return;
  if (nfq_set_verdict_batch(st->qh, last_id, NF_ACCEPT) < 0)
    st->verdict_errors++;
  else
    st->released += n;
}

static uint64_t percentile_ns(const struct state *st, double q) {
  uint64_t total = 0, seen = 0;
  for (int i = 0; i <= HIST_BINS; i++) total += st->hist[i];
  if (total == 0) return 0;
  uint64_t rank = (uint64_t)(q * (double)total);
  if (rank >= total) rank = total - 1;
  for (int i = 0; i <= HIST_BINS; i++) {
    seen += st->hist[i];
    if (seen > rank) {
      uint64_t top = (uint64_t)(i + 1) * HIST_BIN_NS; /* a bin's upper edge, never past the maximum */
      return i == HIST_BINS || top > (uint64_t)st->late_max_ns ? (uint64_t)st->late_max_ns : top;
    }
  }
  return (uint64_t)st->late_max_ns;
}

/* The kernel's own drops for the queue (queue full, or the socket overran). */
static void kernel_drops(unsigned queue, unsigned long *qdrop, unsigned long *udrop) {
  *qdrop = *udrop = 0;
  FILE *f = fopen("/proc/net/netfilter/nfnetlink_queue", "r");
  if (!f) return;
  unsigned long q, portid, total, mode, range, qd, ud;
  while (fscanf(f, "%lu %lu %lu %lu %lu %lu %lu %*[^\n]", &q, &portid, &total, &mode, &range, &qd, &ud) == 7) {
    if (q == queue) {
      *qdrop = qd;
      *udrop = ud;
    }
  }
  fclose(f);
}

static void usage(void) {
  fprintf(stderr, "usage: netdelay -q QUEUE -d MS [-n CAP]\n"
                  "  QUEUE 0..65535, MS 0..%d, CAP 1..%d packets held (default %d)\n",
          DELAY_MAX_MS, CAP_MAX, CAP_DEFAULT);
}

int main(int argc, char **argv) {
  unsigned long queue = ULONG_MAX, delay_ms = ULONG_MAX, cap = CAP_DEFAULT;
  int opt;
  while ((opt = getopt(argc, argv, "q:d:n:")) != -1) {
    switch (opt) {
    case 'q':
      if (parse_uint(optarg, 65535, &queue) < 0) queue = ULONG_MAX - 1;
      break;
    case 'd':
      if (parse_uint(optarg, DELAY_MAX_MS, &delay_ms) < 0) delay_ms = ULONG_MAX - 1;
      break;
    case 'n':
      if (parse_uint(optarg, CAP_MAX, &cap) < 0 || cap == 0) cap = 0;
      break;
    default:
      usage();
      return 2;
    }
  }
  if (optind != argc || queue > 65535 || delay_ms > DELAY_MAX_MS || cap == 0) {
    usage();
    return 2;
  }

  static struct state st;
  st.cap = (uint32_t)cap;
  st.delay_ns = (int64_t)delay_ms * 1000000;
  st.ring = calloc(st.cap, sizeof *st.ring);
  if (!st.ring) {
    fprintf(stderr, "netdelay: no memory for %lu packets\n", cap);
    return 1;
  }

  /* Signals arrive only inside ppoll, so a stop is never missed between a
   * check and the wait. */
  sigset_t block, waitmask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &waitmask);
  sigdelset(&waitmask, SIGTERM);
  sigdelset(&waitmask, SIGINT);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, NULL);
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  struct nfq_handle *h = nfq_open();
  if (!h) {
    fprintf(stderr, "netdelay: nfq_open: %s\n", strerror(errno));
    return 1;
  }
  /* Older kernels want the family bound first; newer ones ignore it. */
  nfq_unbind_pf(h, AF_INET);
  nfq_bind_pf(h, AF_INET);
  st.qh = nfq_create_queue(h, (uint16_t)queue, on_packet, &st);
  if (!st.qh) {
    fprintf(stderr, "netdelay: cannot bind queue %lu: %s\n", queue, strerror(errno));
    nfq_close(h);
    return 1;
  }
  /* Only the id is needed, not the payload. */
  if (nfq_set_mode(st.qh, NFQNL_COPY_META, 0) < 0 || nfq_set_queue_maxlen(st.qh, st.cap) < 0) {
    fprintf(stderr, "netdelay: cannot set up queue %lu: %s\n", queue, strerror(errno));
    nfq_destroy_queue(st.qh);
    nfq_close(h);
    return 1;
  }
  int fd = nfq_fd(h);
  nfnl_rcvbufsiz(nfq_nfnlh(h), 4u << 20);

  printf("ready\n");
  fflush(stdout);

  static char buf[RECV_BUF] __attribute__((aligned));
  int rc = 0;
  while (!netdelay_stop) {
    struct pollfd pfd = {.fd = fd, .events = POLLIN};
    struct timespec timeout, *tp = NULL;
    if (st.count > 0) {
      int64_t wait = st.ring[st.head].due_ns - now_ns();
      if (wait < 0) wait = 0;
      timeout.tv_sec = wait / 1000000000;
      timeout.tv_nsec = wait % 1000000000;
      tp = &timeout;
    }
    int n = ppoll(&pfd, 1, tp, &waitmask);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "netdelay: poll: %s\n", strerror(errno));
      rc = 1;
      break;
    }
    if (n > 0) {
      /* Drain the socket, but at most a ring's worth per pass so that due
       * packets are not held late behind a burst. */
      for (uint32_t i = 0; i < st.cap; i++) {
        ssize_t len = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (len > 0) {
          nfq_handle_packet(h, buf, (int)len);
          continue;
        }
        if (len < 0 && errno == ENOBUFS) {
          st.recv_overruns++;
          continue;
        }
        break;
      }
    }
    release_due(&st, 0);
  }
  release_due(&st, 1);

  unsigned long qdrop, udrop;
  kernel_drops((unsigned)queue, &qdrop, &udrop);
  printf("netdelay: queue %lu delay %lu ms: packets %" PRIu64 " released %" PRIu64 " dropped %" PRIu64
         " (held cap %lu) kernel-dropped %lu/%lu overruns %" PRIu64 " verdict-errors %" PRIu64
         " lateness mean %.3f ms p99 %.3f ms max %.3f ms\n",
         queue, delay_ms, st.packets, st.released, st.dropped_full, cap, qdrop, udrop, st.recv_overruns,
         st.verdict_errors, st.timed ? (double)(st.late_sum_ns / st.timed) / 1e6 : 0.0,
         (double)percentile_ns(&st, 0.99) / 1e6, (double)st.late_max_ns / 1e6);
  fflush(stdout);
  nfq_destroy_queue(st.qh);
  nfq_close(h);
  free(st.ring);
  return rc;
}

