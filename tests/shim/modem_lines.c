/* Modem lines for pseudo-terminals, preloaded into a test's processes (LD_PRELOAD): a pty has no
 * DTR or RTS, so the four modem-line requests of ioctl are answered here and each change is logged
 * as "<CLOCK_MONOTONIC ns> <event> <dtr> <rts> <tty path>" to the file MODEM_LINES_LOG names.
 * With a log, the lines live in a file mapped by every process that logs there (MODEM_LINES_LOG
 * with ".state" added), so a tty opened in one process and keyed in another (Wine's server and
 * its program) has one state, one "open" and one "close". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { MAX_TTYS = 64, MAX_HOLDERS = 8, STATE_MAGIC = 0x4d4c3031 };

/* A process and how many of its descriptors lead to a tty. */
typedef struct {
    pid_t pid;
    int count;
} Holder;

/* One tty: its lines and who holds it open. */
typedef struct {
    int in_use;
    dev_t device;
    int dtr;
    int rts;
    Holder holders[MAX_HOLDERS];
    int hupcl; /* last seen in its termios; a hung-up tty can no longer be asked */
    char path[128];
} Tty;

typedef struct {
    int magic;
    pthread_mutex_t lock; /* process-shared and robust when mapped */
    Tty ttys[MAX_TTYS];
} State;

/* Taken first, in this process only: it guards the descriptor table and the log's descriptor,
 * and fork holds it, so that no thread holds the shared lock when a child is made. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static State local_state = {STATE_MAGIC, PTHREAD_MUTEX_INITIALIZER, {{0}}};
static State* state = &local_state;
/* Descriptor to tty slot + 1 (0: not a tty of ours); grown on demand. */
static int* fd_slots;
static int fd_slots_size;
static int log_fd = -1;
static int log_opened;

static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_openat64)(int, const char*, int, ...);
static int (*real_open_2)(const char*, int);
static int (*real_open64_2)(const char*, int);
static int (*real_close)(int);
static int (*real_tcsetattr)(int, int, const struct termios*);
static int (*real_dup)(int);
static int (*real_dup2)(int, int);
static int (*real_dup3)(int, int, int);

/* ISO C has no cast from dlsym's object pointer to a function pointer: copy its bytes. */
#define NEXT(pointer, name)                          \
    do {                                             \
        void* found = dlsym(RTLD_NEXT, name);        \
        memcpy(&(pointer), &found, sizeof(pointer)); \
    } while (0)

static void resolve(void) {
    /* Racing threads store the same addresses, so no lock is needed here. */
    if (real_close != NULL) {
        return;
    }
    NEXT(real_ioctl, "ioctl");
    NEXT(real_open, "open");
    NEXT(real_open64, "open64");
    NEXT(real_openat, "openat");
    NEXT(real_openat64, "openat64");
    NEXT(real_open_2, "__open_2");
    NEXT(real_open64_2, "__open64_2");
    NEXT(real_dup, "dup");
    NEXT(real_dup2, "dup2");
    NEXT(real_dup3, "dup3");
    NEXT(real_tcsetattr, "tcsetattr");
    NEXT(real_close, "close");
}

/* A child of fork has the parent's descriptors but none of its opens: its closes are not the
 * tty's last, so it starts with nothing seen. */
static void forget_in_child(void) {
    if (fd_slots != NULL) {
        memset(fd_slots, 0, sizeof(int) * (size_t)fd_slots_size);
    }
    if (state == &local_state) {
        memset(local_state.ttys, 0, sizeof local_state.ttys);
    }
    /* Locked by this thread in the parent just before the fork. */
    pthread_mutex_unlock(&lock);
}
static void lock_for_fork(void) {
    pthread_mutex_lock(&lock);
}
static void unlock_after_fork(void) {
    pthread_mutex_unlock(&lock);
}

__attribute__((constructor)) static void start(void) {
    resolve();
    pthread_atfork(lock_for_fork, unlock_after_fork, forget_in_child);
}

/* The shared state beside the log, made by the first process that needs it (under flock, so two
 * never both set it up); without a log, or should that fail, this process's own. */
static void map_state(void) {
    const char* log = getenv("MODEM_LINES_LOG");
    if (log == NULL || log[0] == '\0') {
        return;
    }
    char path[4096];
    if (snprintf(path, sizeof path, "%s.state", log) >= (int)sizeof path) {
        return;
    }
    const int fd = real_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    struct stat status;
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &status) == 0 &&
        (status.st_size == (off_t)sizeof(State) || ftruncate(fd, sizeof(State)) == 0)) {
        void* mapped = mmap(NULL, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped != MAP_FAILED) {
            State* shared = mapped;
            if (status.st_size != (off_t)sizeof(State) || shared->magic != STATE_MAGIC) {
                memset(shared, 0, sizeof *shared);
                pthread_mutexattr_t attributes;
                pthread_mutexattr_init(&attributes);
                pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
                pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
                pthread_mutex_init(&shared->lock, &attributes);
                pthread_mutexattr_destroy(&attributes);
                shared->magic = STATE_MAGIC;
            }
            state = shared;
        }
    }
    flock(fd, LOCK_UN);
    real_close(fd);
}

static pthread_once_t state_once = PTHREAD_ONCE_INIT;

static void enter(void) {
    pthread_once(&state_once, map_state);
    pthread_mutex_lock(&lock);
    /* A process that died holding the shared lock left the state as it was between two whole
     * changes at worst: carry on with it. */
    if (pthread_mutex_lock(&state->lock) == EOWNERDEAD) {
        pthread_mutex_consistent(&state->lock);
    }
}

static void leave(void) {
    pthread_mutex_unlock(&state->lock);
    pthread_mutex_unlock(&lock);
}

static long long monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* Under the lock. One write(2) per line, so that lines of several processes never mix. */
static void log_event_at(long long time, const Tty* tty, const char* event) {
    if (!log_opened) {
        log_opened = 1;
        const char* path = getenv("MODEM_LINES_LOG");
        if (path != NULL && path[0] != '\0') {
            log_fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        }
    }
    if (log_fd < 0) {
        return;
    }
    char line[256];
    const int length = snprintf(line, sizeof line, "%lld %s %d %d %s\n", time, event, tty->dtr,
                                tty->rts, tty->path);
    if (length > 0 && (size_t)length < sizeof line) {
        ssize_t written;
        do {
            written = write(log_fd, line, (size_t)length);
        } while (written < 0 && errno == EINTR);
    }
}

static void log_event(const Tty* tty, const char* event) {
    log_event_at(monotonic_ns(), tty, event);
}

static Tty* tty_of_fd(int fd) {
    if (fd < 0 || fd >= fd_slots_size || fd_slots[fd] == 0) {
        return NULL;
    }
    return &state->ttys[fd_slots[fd] - 1];
}

static int hupcl_of(int fd, int otherwise) {
    struct termios settings;
    if (tcgetattr(fd, &settings) != 0) {
        return otherwise;
    }
    return (settings.c_cflag & HUPCL) != 0;
}

/* Under the lock: the descriptors that lead to `tty`, in every process still alive (one killed
 * closes nothing of ours, but the kernel closed its descriptors). */
static int holders_of(Tty* tty) {
    int total = 0;
    for (int i = 0; i < MAX_HOLDERS; ++i) {
        Holder* holder = &tty->holders[i];
        if (holder->count > 0 && holder->pid != getpid() && kill(holder->pid, 0) != 0 &&
            errno == ESRCH) {
            holder->count = 0;
        }
        if (holder->count <= 0) {
            holder->pid = 0;
            holder->count = 0;
        }
        total += holder->count;
    }
    return total;
}

static void count_holder(Tty* tty, int change) {
    const pid_t self = getpid();
    Holder* free_holder = NULL;
    for (int i = 0; i < MAX_HOLDERS; ++i) {
        Holder* holder = &tty->holders[i];
        if (holder->pid == self) {
            holder->count += change;
            return;
        }
        if (holder->pid == 0 && free_holder == NULL) {
            free_holder = holder;
        }
    }
    if (change > 0 && free_holder != NULL) {
        free_holder->pid = self;
        free_holder->count = change;
    }
}

/* Under the lock: counts `fd` as one more way to its tty, which is logged at first sight with the
 * lines the kernel raises on open. Pty masters are left out: their lines are not asked for. */
static Tty* adopt(int fd) {
    struct stat status;
    int number;
    if (fd < 0 || !isatty(fd) || fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) ||
        real_ioctl(fd, TIOCGPTN, &number) == 0) {
        return NULL;
    }
    if (fd >= fd_slots_size) {
        int size = fd_slots_size > 0 ? fd_slots_size : 256;
        while (size <= fd) {
            size *= 2;
        }
        int* grown = realloc(fd_slots, sizeof(int) * (size_t)size);
        if (grown == NULL) {
            return NULL;
        }
        memset(grown + fd_slots_size, 0, sizeof(int) * (size_t)(size - fd_slots_size));
        fd_slots = grown;
        fd_slots_size = size;
    }
    int free_slot = -1;
    int slot = -1;
    Tty* ttys = state->ttys;
    for (int i = 0; i < MAX_TTYS; ++i) {
        if (ttys[i].in_use && ttys[i].device == status.st_rdev) {
            if (holders_of(&ttys[i]) > 0) {
                slot = i;
                break;
            }
            /* Every holder has gone without a close we saw: the tty was closed. */
            ttys[i].in_use = 0;
        }
        if (!ttys[i].in_use && free_slot < 0) {
            free_slot = i;
        }
    }
    if (slot < 0) {
        if (free_slot < 0) {
            return NULL;
        }
        slot = free_slot;
        Tty* tty = &ttys[slot];
        memset(tty, 0, sizeof *tty);
        tty->in_use = 1;
        tty->device = status.st_rdev;
        tty->dtr = 1;
        tty->rts = 1;
        if (ttyname_r(fd, tty->path, sizeof tty->path) != 0) {
            snprintf(tty->path, sizeof tty->path, "/dev/char/%u:%u", major(status.st_rdev),
                     minor(status.st_rdev));
        }
        tty->hupcl = hupcl_of(fd, 0);
        log_event(tty, "open");
    }
    fd_slots[fd] = slot + 1;
    count_holder(&ttys[slot], 1);
    return &ttys[slot];
}

static void adopt_opened(int fd) {
    if (fd < 0) {
        return;
    }
    const int saved_errno = errno;
    enter();
    adopt(fd);
    leave();
    errno = saved_errno;
}

/* Under the lock: `fd` no longer leads to its tty; the last one logs the close, with the lines the
 * kernel leaves: dropped when HUPCL is set, else as they were. Called before the real close, while
 * the termios can still be read. */
static void release(int fd) {
    Tty* tty = tty_of_fd(fd);
    if (tty == NULL) {
        return;
    }
    fd_slots[fd] = 0;
    count_holder(tty, -1);
    if (holders_of(tty) > 0) {
        return;
    }
    if (hupcl_of(fd, tty->hupcl)) {
        tty->dtr = 0;
        tty->rts = 0;
    }
    log_event(tty, "close");
    tty->in_use = 0;
}

static int is_modem_request(unsigned long request) {
    return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
}

/* Under the lock: answers one of the four requests on a tty whose driver has no modem lines. */
static int emulate(long long at, Tty* tty, int fd, unsigned long request, int* bits) {
    struct pollfd other_side = {.fd = fd, .events = 0, .revents = 0};
    if (poll(&other_side, 1, 0) == 1 && (other_side.revents & POLLHUP) != 0) {
        log_event_at(at, tty, "fail");
        errno = EIO;
        return -1;
    }
    if (bits == NULL) {
        errno = EFAULT;
        return -1;
    }
    if (request == TIOCMGET) {
        *bits = (tty->dtr ? TIOCM_DTR : 0) | (tty->rts ? TIOCM_RTS : 0);
        return 0;
    }
    int dtr = tty->dtr;
    int rts = tty->rts;
    if (request == TIOCMSET) {
        dtr = (*bits & TIOCM_DTR) != 0;
        rts = (*bits & TIOCM_RTS) != 0;
    } else {
        const int to = request == TIOCMBIS;
        if (*bits & TIOCM_DTR) {
            dtr = to;
        }
        if (*bits & TIOCM_RTS) {
            rts = to;
        }
    }
    if (dtr != tty->dtr || rts != tty->rts) {
        tty->dtr = dtr;
        tty->rts = rts;
        log_event_at(at, tty, "set");
    }
    return 0;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    resolve();
    const int result = real_ioctl(fd, request, argument);
    if (result == 0 || !is_modem_request(request)) {
        return result;
    }
    const int error = errno;
    if (error != ENOTTY && error != EINVAL && error != EIO) {
        return result;
    }
    enter();
    /* The edge's time: the request has reached us, before the checks that cost system calls. */
    const long long at = monotonic_ns();
    Tty* tty = tty_of_fd(fd);
    int answer = result;
    int answer_errno = error;
    if (tty == NULL && error != EIO) {
        tty = adopt(fd);
    }
    if (tty != NULL && error == EIO) {
        /* A hung-up tty refuses everything with EIO itself: the port is gone. */
        log_event_at(at, tty, "fail");
    } else if (tty != NULL) {
        answer = emulate(at, tty, fd, request, (int*)argument);
        answer_errno = errno;
    }
    leave();
    errno = answer_errno;
    return answer;
}

static int mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int mode = mode_argument(flags, args);
    va_end(args);
    resolve();
    const int fd = real_open(path, flags, mode);
    adopt_opened(fd);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int mode = mode_argument(flags, args);
    va_end(args);
    resolve();
    const int fd = real_open64(path, flags, mode);
    adopt_opened(fd);
    return fd;
}

int openat(int folder, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int mode = mode_argument(flags, args);
    va_end(args);
    resolve();
    const int fd = real_openat(folder, path, flags, mode);
    adopt_opened(fd);
    return fd;
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int mode = mode_argument(flags, args);
    va_end(args);
    resolve();
    const int fd = real_openat64(folder, path, flags, mode);
    adopt_opened(fd);
    return fd;
}

/* What _FORTIFY_SOURCE builds call for an open without a mode. */
int __open_2(const char* path, int flags) {
    resolve();
    const int fd = real_open_2(path, flags);
    adopt_opened(fd);
    return fd;
}

int __open64_2(const char* path, int flags) {
    resolve();
    const int fd = real_open64_2(path, flags);
    adopt_opened(fd);
    return fd;
}

int dup(int fd) {
    resolve();
    const int copy = real_dup(fd);
    adopt_opened(copy);
    return copy;
}

/* A dup2 or dup3 onto an open descriptor closes that one first, as close would. */
static void release_before_replace(int fd, int target) {
    if (fd == target) {
        return;
    }
    enter();
    release(target);
    if (target == log_fd) {
        log_fd = -1;
        log_opened = 0;
    }
    leave();
}

int dup2(int fd, int target) {
    resolve();
    const int saved_errno = errno;
    release_before_replace(fd, target);
    errno = saved_errno;
    const int copy = real_dup2(fd, target);
    if (copy >= 0 && copy != fd) {
        adopt_opened(copy);
    }
    return copy;
}

int dup3(int fd, int target, int flags) {
    resolve();
    const int saved_errno = errno;
    release_before_replace(fd, target);
    errno = saved_errno;
    const int copy = real_dup3(fd, target, flags);
    adopt_opened(copy);
    return copy;
}

/* HUPCL is followed as it is set, for a close after the tty hung up, when it can't be asked. */
int tcsetattr(int fd, int when, const struct termios* settings) {
    resolve();
    const int result = real_tcsetattr(fd, when, settings);
    if (result == 0) {
        const int saved_errno = errno;
        enter();
        Tty* tty = tty_of_fd(fd);
        if (tty != NULL) {
            tty->hupcl = (settings->c_cflag & HUPCL) != 0;
        }
        leave();
        errno = saved_errno;
    }
    return result;
}

int close(int fd) {
    resolve();
    const int saved_errno = errno;
    enter();
    release(fd);
    /* A program that closes every descriptor closes the log's too: open it again when next
     * needed rather than write into whatever takes its number. */
    if (fd == log_fd) {
        log_fd = -1;
        log_opened = 0;
    }
    leave();
    errno = saved_errno;
    return real_close(fd);
}
