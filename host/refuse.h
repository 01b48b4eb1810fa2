// Interposes the thread calls that the module makes, so that a host can make
// the platform refuse one of them; unarmed, every call goes to the real one.
#ifndef CANCELEXIT_REFUSE_H
#define CANCELEXIT_REFUSE_H

#include <pthread.h>

enum cancelexit_call { CANCELEXIT_CREATE, CANCELEXIT_CANCEL, CANCELEXIT_JOIN };

extern "C" {
// From now on the given call fails as a refusing platform's would.
void cancelexit_refuse(cancelexit_call call);
// From now on every thread made is noted, so that the host can name the
// module's worker; off by default, as the noting itself is shared state.
void cancelexit_note_threads();
// The thread made by the last successful pthread_create since noting began.
pthread_t cancelexit_last_thread();
}

#endif
