// One global, written by its own library's code.
int written;
void write_it(void) { written = 1; }
