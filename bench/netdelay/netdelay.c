// SPDX-License-Identifier: GPL-3.0-or-later
// netdelay: holds every packet of one NFQUEUE queue for a fixed time, then accepts it, in arrival
// order. Placed on loopback's INPUT chain, where each packet passes once, a hold of half a round
// trip gives the whole round trip.
//
//   netdelay --queue N --hold-us MICROSECONDS [--max-held PACKETS] [--realtime PRIORITY]
//
// With --realtime it runs under SCHED_FIFO: a link's delay does not stretch when the machine is
// busy, and the kernel's own delay emulation runs ahead of every process too.
//
// It prints "ready" on standard output once it listens on the queue, and on SIGTERM or SIGINT it
// accepts what it still holds (a queue left without a reader drops its packets) and prints its
// figures on standard error: packets, the most held at once, and how late releases were.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
#include <libnfnetlink/libnfnetlink.h>

struct held_packet
{
    uint32_t id;
    int64_t due_ns;
};

// The held packets in arrival order. The hold is the same for all, so the oldest is always the
// next one due: a ring suffices, no sorting.
struct ring
{
    struct held_packet *slots;
    size_t capacity, head, count;
};

// Lateness of releases in 10 microsecond steps, up to 100 ms; later ones count in the last step.
enum { lateness_step_ns = 10000, lateness_steps = 10000 };

struct figures
{
    uint64_t packets, overflow, max_held, no_buffer, stamped;
    long double pickup_sum_ns;
    int64_t lateness_max_ns;
    long double lateness_sum_ns;
    uint64_t lateness_histogram[lateness_steps + 1];
};

struct state
{
    struct nfq_q_handle *queue;
    struct ring ring;
    int64_t hold_ns;
    struct figures figures;
};

static int64_t clock_ns(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int64_t now_ns(void)
{
    return clock_ns(CLOCK_MONOTONIC);
}

// When the packet entered the stack, on the monotonic clock: the hold counts from there, not
// from the moment this program got to read it. The kernel stamps packets (on the real-time clock)
// while some socket asks for stamps; `main` opens one. Without a stamp, the present.
static int64_t arrival_ns(struct nfq_data *packet, struct figures *figures)
{
    const int64_t now = now_ns();
    struct timeval stamp;
    if (nfq_get_timestamp(packet, &stamp) != 0)
        return now;
    const int64_t arrival = (int64_t)stamp.tv_sec * 1000000000 + stamp.tv_usec * 1000 - clock_ns(CLOCK_REALTIME) + now;
    if (arrival > now || arrival < now - 1000000000)
        return now;
    ++figures->stamped;
    figures->pickup_sum_ns += now - arrival;
    return arrival;
}

static void die(const char *what)
{
    fprintf(stderr, "netdelay: %s: %s\n", what, strerror(errno));
    exit(1);
}

static int on_packet(struct nfq_q_handle *queue, struct nfgenmsg *message, struct nfq_data *packet, void *data)
{
    (void)message;
    struct state *state = data;
    const struct nfqnl_msg_packet_hdr *header = nfq_get_msg_packet_hdr(packet);
    if (!header)
        return 0;
    const uint32_t id = ntohl(header->packet_id);
    struct ring *ring = &state->ring;
    ++state->figures.packets;
    if (ring->count == ring->capacity) {
        // Cannot happen while the kernel's queue is no longer than the ring; passing the packet
        // at once would reorder it, so say so.
        ++state->figures.overflow;
        nfq_set_verdict(queue, id, NF_ACCEPT, 0, NULL);
        return 0;
    }
    struct held_packet *slot = &ring->slots[(ring->head + ring->count) % ring->capacity];
    slot->id = id;
    slot->due_ns = arrival_ns(packet, &state->figures) + state->hold_ns;
    ++ring->count;
    if (ring->count > state->figures.max_held)
        state->figures.max_held = ring->count;
    return 0;
}

// Accepts every held packet that is due (all of them when `everything`), with one batch verdict:
// the kernel accepts every packet of the queue up to that id, which are exactly the ones released.
static void release_due(struct state *state, int everything)
{
    struct ring *ring = &state->ring;
    const int64_t now = now_ns();
    uint32_t last_id = 0;
    int released = 0;
    while (ring->count > 0) {
        const struct held_packet *oldest = &ring->slots[ring->head];
        if (!everything && oldest->due_ns > now)
            break;
        const int64_t late = now - oldest->due_ns;
        if (!everything && late > 0) {
            struct figures *figures = &state->figures;
            figures->lateness_sum_ns += late;
            if (late > figures->lateness_max_ns)
                figures->lateness_max_ns = late;
            const int64_t step = late / lateness_step_ns;
            ++figures->lateness_histogram[step < lateness_steps ? step : lateness_steps];
        }
        last_id = oldest->id;
        released = 1;
        ring->head = (ring->head + 1) % ring->capacity;
        --ring->count;
    }
    if (released && nfq_set_verdict_batch(state->queue, last_id, NF_ACCEPT) < 0)
        die("batch verdict");
}

static void arm_timer(int timer, const struct state *state)
{
    struct itimerspec when = { 0 };
    if (state->ring.count > 0) {
        const int64_t due = state->ring.slots[state->ring.head].due_ns;
        when.it_value.tv_sec = due / 1000000000;
        when.it_value.tv_nsec = due % 1000000000;
        // A zero value would disarm the timer.
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1;
    }
    if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, NULL) < 0)
        die("timerfd_settime");
}

static double lateness_percentile_us(const struct figures *figures, double fraction)
{
    uint64_t released = 0;
    for (int i = 0; i <= lateness_steps; ++i)
        released += figures->lateness_histogram[i];
    if (released == 0)
        return 0;
    const uint64_t wanted = (uint64_t)(fraction * (double)released);
    uint64_t seen = 0;
    for (int i = 0; i <= lateness_steps; ++i) {
        seen += figures->lateness_histogram[i];
        if (seen > wanted)
            return (i + 1) * (lateness_step_ns / 1000.0);
    }
    return lateness_steps * (lateness_step_ns / 1000.0);
}

static void print_figures(const struct state *state)
{
    const struct figures *figures = &state->figures;
    fprintf(stderr,
        "netdelay: hold_us=%" PRId64 " packets=%" PRIu64 " max_held=%" PRIu64 " overflow=%" PRIu64 " no_buffer=%" PRIu64
        " stamped=%" PRIu64 " pickup_mean_us=%.1f late_mean_us=%.1f late_p99_us=%.0f"
        " late_max_us=%.1f\n",
        state->hold_ns / 1000, figures->packets, figures->max_held, figures->overflow, figures->no_buffer,
        figures->stamped, figures->stamped ? (double)(figures->pickup_sum_ns / figures->stamped) / 1000.0 : 0.0,
        figures->packets ? (double)(figures->lateness_sum_ns / figures->packets) / 1000.0 : 0.0,
        lateness_percentile_us(figures, 0.99), figures->lateness_max_ns / 1000.0);
}

static void usage(void)
{
    fprintf(stderr, "usage: netdelay --queue N --hold-us MICROSECONDS [--max-held PACKETS] [--realtime PRIORITY]\n");
    exit(2);
}

int main(int argc, char **argv)
{
    static const struct option options[] = {
        { "queue", required_argument, NULL, 'q' },
        { "hold-us", required_argument, NULL, 'd' },
        { "max-held", required_argument, NULL, 'm' },
        { "realtime", required_argument, NULL, 'r' },
        { NULL, 0, NULL, 0 },
    };
    long queue_number = -1, max_held = 65536, realtime_priority = 0;
    long long hold_us = -1;
    for (int option; (option = getopt_long(argc, argv, "q:d:m:r:", options, NULL)) != -1;) {
        char *end = NULL;
        switch (option) {
        case 'q':
            queue_number = strtol(optarg, &end, 10);
            break;
        case 'd':
            hold_us = strtoll(optarg, &end, 10);
            break;
        case 'm':
            max_held = strtol(optarg, &end, 10);
            break;
        case 'r':
            realtime_priority = strtol(optarg, &end, 10);
            break;
        default:
            usage();
        }
        if (!end || *end)
            usage();
    }
    if (optind != argc || queue_number < 0 || queue_number > 65535 || hold_us < 0 || max_held < 1)
        usage();

    static struct state state;
    state.hold_ns = hold_us * 1000;
    state.ring.capacity = (size_t)max_held;
    state.ring.slots = calloc(state.ring.capacity, sizeof *state.ring.slots);
    if (!state.ring.slots)
        die("calloc");

    // Wake-ups on time: the default slack of 50 us would add to every hold.
    prctl(PR_SET_TIMERSLACK, 1UL);
    if (realtime_priority > 0) {
        const struct sched_param priority = { .sched_priority = (int)realtime_priority };
        if (sched_setscheduler(0, SCHED_FIFO, &priority) < 0)
            die("sched_setscheduler");
        // No page fault in the middle of a release.
        if (mlockall(MCL_CURRENT | MCL_FUTURE) < 0)
            die("mlockall");
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, NULL);
    const int stop = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (stop < 0 || timer < 0)
        die("signalfd/timerfd");

    // Kernel stamps on received packets, for as long as this socket lives.
    const int stamps = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (stamps < 0 || setsockopt(stamps, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0)
        die("timestamping socket");

    struct nfq_handle *handle = nfq_open();
    if (!handle)
        die("nfq_open");
    state.queue = nfq_create_queue(handle, (uint16_t)queue_number, on_packet, &state);
    if (!state.queue)
        die("nfq_create_queue (is another program on this queue? are we root?)");
    // Metadata only: the payload is never looked at, and GSO packets need not be split for us.
    if (nfq_set_mode(state.queue, NFQNL_COPY_META, 0) < 0)
        die("nfq_set_mode");
    if (nfq_set_queue_maxlen(state.queue, (uint32_t)max_held) < 0)
        die("nfq_set_queue_maxlen");
    if (nfq_set_queue_flags(state.queue, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO) < 0)
        die("nfq_set_queue_flags");
    // A burst must wait in the socket rather than be dropped by the kernel (a drop costs a TCP
    // retransmission, hundreds of milliseconds).
    nfnl_rcvbufsiz(nfq_nfnlh(handle), 64u << 20);
    const int socket_fd = nfq_fd(handle);

    printf("ready\n");
    fflush(stdout);

    static char buffer[1 << 16] __attribute__((aligned));
    struct pollfd waits[3] = {
        { .fd = socket_fd, .events = POLLIN },
        { .fd = timer, .events = POLLIN },
        { .fd = stop, .events = POLLIN },
    };
    for (;;) {
        if (poll(waits, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        if (waits[2].revents)
            break;
        if (waits[1].revents) {
            uint64_t expirations;
            if (read(timer, &expirations, sizeof expirations) < 0 && errno != EAGAIN)
                die("read timerfd");
        }
        if (waits[0].revents) {
            // A bounded batch, so that releases keep their time under a flood.
            for (int i = 0; i < 512; ++i) {
                const ssize_t length = recv(socket_fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (length < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                        break;
                    if (errno == ENOBUFS) {
                        ++state.figures.no_buffer;
                        continue;
                    }
                    die("recv");
                }
                nfq_handle_packet(handle, buffer, (int)length);
            }
        }
        release_due(&state, 0);
        arm_timer(timer, &state);
    }

    release_due(&state, 1);
    print_figures(&state);
    nfq_destroy_queue(state.queue);
    nfq_close(handle);
    return 0;
}
