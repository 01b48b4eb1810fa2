// What the services give the rest of the probe's host, beside what a
// scenario's code calls of it (scenarios/host_services.h).
#ifndef CANCELEXIT_THIS_PROGRAM_H
#define CANCELEXIT_THIS_PROGRAM_H

// This program's own file, by its full path, in static storage.
char *this_program();

#endif
