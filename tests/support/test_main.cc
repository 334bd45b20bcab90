// The test programs' main: GoogleTest's, then the end the program itself has before it exits.
//
// Poll loops and D-Bus calls run on the runtime thread. Left running while exit() runs the libraries'
// finalisers, that thread may load a GIO module at that moment (the TLS backend on a loop's first
// connection), and the loader then runs GObject's set-up a second time, which aborts the process after
// every test has passed. The program never meets this: "Salir" ends that thread before it exits.
#include "runtime.h"
#include "x_socket_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    // Where it cannot be had the tests run as before, with the folder every X server shares.
    (void)qtest::private_x_socket_folder();
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    if (!quillbay::runtime::stop_async(std::chrono::seconds(10))) {
        std::fprintf(stderr, "the runtime thread did not end within 10 s of the last test\n");
        return 1;
    }
    return status;
}
