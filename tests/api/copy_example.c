/* A program copying an HTTP URL with ferry_copy: progress on stderr, cancel
 * from another thread after a time limit, the outcome read as a kind. */
#define _POSIX_C_SOURCE 200809L
#include <ferry.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int show(void *arg, int64_t done, int64_t total) {
    (void)arg;
    fprintf(stderr, "\r%lld of %lld bytes", (long long)done, (long long)total);
    return 0; /* non-zero would cancel */
}

static void *cancel_later(void *c) {
    struct timespec t = {atoi(getenv("LIMIT_S") ? getenv("LIMIT_S") : "30"), 0};
    nanosleep(&t, NULL);
    ferry_cancel(c); /* any thread, or a signal handler */
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    ferry_file_t src, dest;
    if (ferry_file_init(&src, argv[1], NULL, 0) != 0) return 2;
    if (ferry_file_init(&dest, argv[2], NULL, 0) != 0) return 2;
    ferry_cancel_t *c = ferry_cancel_new();
    pthread_t t;
    pthread_create(&t, NULL, cancel_later, c);
    ferry_copy_options_t o = {.size = sizeof o, .progress = show, .cancel = c, .quiet = 1};
    ferry_outcome_t out;
    int kind = ferry_copy(src, dest, &o, &out);
    printf("kind %d status %d bytes %lld: %s\n", kind, out.http_status, (long long)out.bytes, out.message);
    pthread_cancel(t);
    pthread_join(t, NULL);
    ferry_cancel_free(c);
    ferry_file_free(&src);
    ferry_file_free(&dest);
    return kind == FERRY_OK ? 0 : 1;
}
