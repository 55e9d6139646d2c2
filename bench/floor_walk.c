/* The floor of a minute pass: one walk of the given trees on every core that only fstatat()s
 * every entry (no link followed). Built and run by
 * reconcile_bench.py; prints the number of entries met. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Each queued item owns one open directory descriptor; walk() closes it and the worker then frees
   the item. */
struct item { int fd; struct item* next; };
static struct item* queue;
/* busy counts workers inside walk(). The pass ends only when the queue is empty and busy is zero,
   since a busy worker may still push subfolders. */
static int busy, workers;
static long total;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;

static void push(int fd) {
    struct item* it = malloc(sizeof *it);
    it->fd = fd;
    pthread_mutex_lock(&mu);
    it->next = queue;
    queue = it;
    pthread_cond_signal(&cv);
    pthread_mutex_unlock(&mu);
}

static void walk(int fd, long* count) {
    char buf[32768];
    for (;;) {
        /* Raw directory records are read in batches; 0 (end of folder) or a negative result
           (error) ends the loop. */
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            struct dirent64* d = (struct dirent64*)(buf + off);
            off += d->d_reclen;
            /* Skips "." and "..". */
            if (d->d_name[0] == '.' && (!d->d_name[1] || (d->d_name[1] == '.' && !d->d_name[2]))) continue;
            struct stat st;
            if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            ++*count;
            if (S_ISDIR(st.st_mode)) {
                int sub = openat(fd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                /* A subfolder is queued, not recursed into, so any idle worker can take it. */
                if (sub >= 0) push(sub);
            }
        }
    }
    close(fd);
}

static void* worker(void* arg) {
    long count = 0;
    (void)arg;
    for (;;) {
        pthread_mutex_lock(&mu);
        while (!queue && busy) pthread_cond_wait(&cv, &mu);
        /* The queue is empty and no one is busy, so nothing more can arrive; the broadcast wakes
           every other sleeper so each sees the end too. */
        if (!queue) {
            pthread_cond_broadcast(&cv);
            pthread_mutex_unlock(&mu);
            break;
        }
        struct item* it = queue;
        queue = it->next;
        ++busy;
        pthread_mutex_unlock(&mu);
        walk(it->fd, &count);
        free(it);
        pthread_mutex_lock(&mu);
        /* The last worker to finish with an empty queue wakes all others so they can exit. */
        if (--busy == 0 && !queue) pthread_cond_broadcast(&cv);
        pthread_mutex_unlock(&mu);
    }
    pthread_mutex_lock(&mu);
    total += count;
    pthread_mutex_unlock(&mu);
    return NULL;
}

int main(int argc, char** argv) {
    workers = (int)sysconf(_SC_NPROCESSORS_ONLN);
    /* The cap of 8 keeps the thread count within t[8]. */
    if (workers > 8) workers = 8;
    for (int i = 1; i < argc; ++i) {
        int fd = open(argv[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        /* Each root counts as one entry, since walk() counts only the entries inside a folder. */
        if (fd >= 0) total++, push(fd);
    }
    pthread_t t[8];
    for (int i = 0; i < workers; ++i) pthread_create(&t[i], NULL, worker, NULL);
    for (int i = 0; i < workers; ++i) pthread_join(t[i], NULL);
    printf("%ld\n", total);
    return 0;
}
