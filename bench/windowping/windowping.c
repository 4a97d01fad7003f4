// SPDX-License-Identifier: GPL-3.0-or-later
// windowping: how long a window's event loop goes without answering, measured from outside.
//
// It sends the window _NET_WM_PING (a client message of WM_PROTOCOLS, which toolkits answer from
// the thread that handles the window's events) and waits for the answer that comes back on the
// root window; the next ping follows the answer after --interval-ms. A ping's round trip is the
// time the window's thread was busy with something else, plus the X server's own (well under a
// millisecond on a local display).
//
//   windowping --window ID [--interval-ms 10]
//
// It prints "ready" once it watches the root window, and on SIGTERM or SIGINT one line:
//   pings=N longest_ms=X longest_sent_at=T p99_ms=Y over_100ms=K
// where T is the CLOCK_MONOTONIC second at which the longest ping was sent; a ping still
// unanswered at the end counts with its age so far.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <xcb/xcb.h>

static volatile sig_atomic_t stopping;

static void on_signal(int number)
{
    (void)number;
    stopping = 1;
}

static double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply
        = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, (uint16_t)strlen(name), name), NULL);
    if (!reply) {
        fprintf(stderr, "windowping: cannot intern %s\n", name);
        exit(1);
    }
    xcb_atom_t value = reply->atom;
    free(reply);
    return value;
}

static int by_value(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    xcb_window_t window = 0;
    int interval_ms = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--window") == 0)
            window = (xcb_window_t)strtoul(argv[i + 1], NULL, 0);
        else if (strcmp(argv[i], "--interval-ms") == 0)
            interval_ms = atoi(argv[i + 1]);
    }
    if (window == 0 || interval_ms < 0) {
        fprintf(stderr, "usage: windowping --window ID [--interval-ms 10]\n");
        return 2;
    }
    xcb_connection_t *connection = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(connection)) {
        fprintf(stderr, "windowping: cannot open the display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_atom_t protocols = atom(connection, "WM_PROTOCOLS");
    const xcb_atom_t ping = atom(connection, "_NET_WM_PING");
    // The answer is sent to the root window, for the clients that watch its structure (Qt sends
    // it with StructureNotify and SubstructureRedirect; the latter is a window manager's alone).
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    printf("ready\n");
    fflush(stdout);

    size_t capacity = 1 << 16, count = 0;
    double *round_trips = malloc(capacity * sizeof *round_trips);
    double longest = 0, longest_sent_at = 0, sent_at = 0, next_at = now_seconds();
    uint32_t sequence = 0;
    int waiting = 0;
    const int fd = xcb_get_file_descriptor(connection);
    while (!stopping && !xcb_connection_has_error(connection)) {
        const double now = now_seconds();
        if (!waiting && now >= next_at) {
            xcb_client_message_event_t message;
            memset(&message, 0, sizeof message);
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window;
            message.type = protocols;
            message.data.data32[0] = ping;
            message.data.data32[1] = ++sequence; // the timestamp field: ours to choose
            message.data.data32[2] = window;
            xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, (const char *)&message);
            xcb_flush(connection);
            sent_at = now;
            waiting = 1;
        }
        xcb_generic_event_t *event;
        while ((event = xcb_poll_for_event(connection)) != NULL) {
            const xcb_client_message_event_t *answer = (const xcb_client_message_event_t *)event;
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE && answer->window == root
                && answer->data.data32[0] == ping && answer->data.data32[1] == sequence && waiting) {
                const double received = now_seconds(), round_trip = received - sent_at;
                if (count == capacity)
                    round_trips = realloc(round_trips, (capacity *= 2) * sizeof *round_trips);
                round_trips[count++] = round_trip;
                if (round_trip > longest) {
                    longest = round_trip;
                    longest_sent_at = sent_at;
                }
                waiting = 0;
                next_at = received + interval_ms / 1000.0;
            }
            free(event);
        }
        double wait = waiting ? 0.05 : next_at - now_seconds();
        struct pollfd readable = { .fd = fd, .events = POLLIN };
        if (poll(&readable, 1, wait > 0 ? (int)(wait * 1000) + 1 : 0) < 0 && errno != EINTR)
            break;
    }
    if (waiting && now_seconds() - sent_at > longest) {
        longest = now_seconds() - sent_at;
        longest_sent_at = sent_at;
    }
    size_t over = 0;
    for (size_t i = 0; i < count; ++i)
        over += round_trips[i] > 0.1;
    qsort(round_trips, count, sizeof *round_trips, by_value);
    const double p99 = count ? round_trips[(size_t)(0.99 * (double)(count - 1))] : 0;
    printf("pings=%zu longest_ms=%.1f longest_sent_at=%.6f p99_ms=%.1f over_100ms=%zu\n", count, longest * 1000,
        longest_sent_at, p99 * 1000, over + (waiting && now_seconds() - sent_at > 0.1));
    free(round_trips);
    xcb_disconnect(connection);
    return 0;
}
