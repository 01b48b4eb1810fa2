// Interposes the thread calls that the module makes, so that a host can make
// the platform refuse one of them; unarmed, every call goes to the real one.
#ifndef CANCELEXIT_REFUSE_H
#define CANCELEXIT_REFUSE_H

#include <pthread.h>

enum cancelexit_call { CANCELEXIT_CREATE, CANCELEXIT_CANCEL, CANCELEXIT_JOIN };

extern "C" {
// From now on the given call fails as a refusing platform's would.
void cancelexit_refuse(cancelexit_call call);
// The thread made by the last successful pthread_create of the process.
pthread_t cancelexit_last_thread();
}

#endif
