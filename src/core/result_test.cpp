/*
 * Checks Result and Status as callers use them: implicit construction from a value or from Fail,
 * then reading whichever side is held.
 */
#include "core/result.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace kestrelsync {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(std::to_string(n) + " is odd");
  return n / 2;
}

Status Check(bool good) {
  if (!good) return Fail("not good");
  return Ok();
}

TEST(Result, CarriesTheValueOrTheError) {
  Result<int> half = Half(8);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(4, *half);

  Result<int> odd = Half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ("3 is odd", odd.error());

  EXPECT_TRUE(Check(true).ok());
  EXPECT_EQ("not good", Check(false).error());
}

TEST(Result, MovesValuesThatCannotBeCopied) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  // The std::move picks the overload of value() that yields an rvalue; on a plain lvalue this
  // would need a copy, which unique_ptr forbids.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(7, *taken);
}

TEST(Result, TakesARicherErrorType) {
  struct Refusal {
    int status;
  };
  // Fail deduces Failure<Refusal>, which converts because Refusal is this Result's error type.
  Result<std::string, Refusal> refused = Fail(Refusal{503});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(503, refused.error().status);
}

}  // namespace
}  // namespace kestrelsync
