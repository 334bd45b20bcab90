/*
 * Passes the command line to quillbay::run and returns its result.
 */
#include "shell.h"

int main(int argc, char** argv) {
    return quillbay::run(argc, argv);
}
