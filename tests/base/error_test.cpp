/*
 * Tests base::Error chains and the TRY and TRY_CTX macros: context wraps an error so that message
 * gives the newest text while to_string joins the chain outermost first with ": ", an HTTP status
 * set on an error survives wrapping, and the macros either yield a successful Result's value or
 * return early with the failure, adding context to it.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

using base::Error;
using base::Result;

Result<int> parse_positive(int v) {
  // base::fail converts into the error side of the Result, so one function can return either a
  // value or a failure.
  if (v <= 0) return base::fail("value must be positive");
  return v;
}

Result<int> doubled(int v) {
  // TRY_CTX yields the value on success; on failure it returns from doubled with the context in
  // front, giving "Failed to double -1: value must be positive".
  int x = TRY_CTX(parse_positive(v), "Failed to double " + std::to_string(v));
  return x * 2;
}

base::Status check(int v) {
  TRY(parse_positive(v));
  return {};
}

base::Status check_twice(int v) {
  TRY_CTX(check(v), "outer check");
  return {};
}

TEST(Error, ChainReadsOutermostFirst) {
  Error e = Error("root cause").context("middle").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.to_string(), "outer: middle: root cause");
  ASSERT_EQ(e.chain().size(), 3u);
  EXPECT_EQ(e.chain().back(), "root cause");
}

TEST(Error, HttpStatusTravelsWithTheChain) {
  EXPECT_EQ(Error("no status").http_status(), std::nullopt);
  Error e = Error("HTTP status 404 Not Found for url (x)").with_http_status(404);
  EXPECT_EQ(e.http_status(), 404);
  EXPECT_EQ(e.to_string(), "HTTP status 404 Not Found for url (x)");  // the text is not touched
  const Error wrapped = e.context("Download failed for x");
  EXPECT_EQ(wrapped.http_status(), 404);
  EXPECT_EQ(wrapped.message(), "Download failed for x");
  auto propagated = [&]() -> base::Status {
    // An existing Error passed to base::fail keeps its HTTP status through another TRY_CTX.
    TRY_CTX(base::Status(base::fail(e)), "outer");
    return {};
  }();
  ASSERT_FALSE(propagated);
  EXPECT_EQ(propagated.error().http_status(), 404);
  // The HTTP status is part of equality: the same text without a status compares unequal.
  EXPECT_NE(e, Error("HTTP status 404 Not Found for url (x)"));
}

TEST(Error, TryPropagatesValuesAndErrors) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto failed = doubled(-1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Failed to double -1: value must be positive");
}

TEST(Error, TryWorksOnVoidResults) {
  EXPECT_TRUE(check_twice(1));
  auto failed = check_twice(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "outer check: value must be positive");
}

TEST(Error, WithContextOnlyTouchesFailures) {
  EXPECT_EQ(base::with_context(parse_positive(3), "ctx").value(), 3);
  bool called = false;
  // with_context_fn builds its context text only on failure, so the lambda is never called for a
  // success.
  auto r = base::with_context_fn(parse_positive(2), [&] { called = true; return "x"; });
  EXPECT_TRUE(r);
  EXPECT_FALSE(called);
  auto bad = base::with_context(parse_positive(0), "ctx");
  EXPECT_EQ(bad.error().to_string(), "ctx: value must be positive");
}

}  // namespace
