/*
 * Checks that message() gives the outermost context alone, while chained() joins the layers from
 * there down to the cause, and that with_context adds a layer to failures but leaves values
 * untouched.
 */
#include "ql_core/error.h"

#include <gtest/gtest.h>

using ql_core::Error;

TEST(Error, ContextLayersRenderShortAndChained) {
  Error e = Error("connection refused").context("browser").context("checkin");
  EXPECT_EQ(e.message(), "checkin");
  EXPECT_EQ(e.chained(), "checkin: browser: connection refused");
  EXPECT_EQ(Error("alone").chained(), "alone");
}

TEST(Error, WithContextPassesSuccessThrough) {
  ql_core::Result<int> ok = 3;
  EXPECT_EQ(*ql_core::with_context(ok, "x"), 3);
  ql_core::Result<int> bad = ql_core::failf("bad {}", 7);
  auto r = ql_core::with_context(bad, "layer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chained(), "layer: bad 7");
}
