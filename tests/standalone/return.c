// A program that only returns: what a checker says of it is the checker's own.
int main(void) { return 0; }
