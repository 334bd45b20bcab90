// The GLib ownership holders.
#include "gobj.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

using quillbay::GErrorOut;

TEST(GErrorOutHolder, TellsWhetherTheCallFailedWhetherConstOrNot) {
    GErrorOut error;
    const GErrorOut& seen = error;
    bool failed = true;
    // The holder is not const here and also converts to the GError** that g_set_error_literal
    // takes below. A plain if must still ask whether an error is stored, not whether that pointer
    // is null.
    if (error)
        failed = true;
    else
        failed = false;
    EXPECT_FALSE(failed) << "an empty holder reads as a failure";
    EXPECT_FALSE(static_cast<bool>(seen));
    EXPECT_EQ(error.message(), "error desconocido");

    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no está");
    // Reset first, so that only the branch can make it true.
    failed = false;
    if (error)
        failed = true;
    EXPECT_TRUE(failed);
    EXPECT_TRUE(static_cast<bool>(seen));
    EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
    EXPECT_EQ(error.message(), "no está");
}
