/* Creates a POSIX message queue of MAXMSG messages of MSGSIZE bytes, as the
 * log queue is created, and removes it again: exit 0 when the host allowed
 * it, 1 with the reason otherwise.
 *   mq_probe MAXMSG MSGSIZE */
#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: mq_probe MAXMSG MSGSIZE\n");
        return 2;
    }
    char name[64];
    snprintf(name, sizeof name, "/kez_probe_%ld", (long)getpid());
    struct mq_attr attr = {0};
    attr.mq_maxmsg = atol(argv[1]);
    attr.mq_msgsize = atol(argv[2]);
    mqd_t mq = mq_open(name, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
    if (mq == (mqd_t)-1) {
        printf("a queue of %ld messages of %ld bytes: %s\n", attr.mq_maxmsg, attr.mq_msgsize,
               strerror(errno));
        return 1;
    }
    struct mq_attr got;
    mq_getattr(mq, &got);
    mq_close(mq);
    mq_unlink(name);
    printf("a queue of %ld messages of %ld bytes: created\n", got.mq_maxmsg, got.mq_msgsize);
    return got.mq_maxmsg == attr.mq_maxmsg ? 0 : 1;
}
