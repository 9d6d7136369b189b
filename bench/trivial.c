/* The baseline of start_bench: a C program that starts and exits. */
int main(void) { return 0; }
